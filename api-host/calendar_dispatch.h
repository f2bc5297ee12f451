// The calendar commands: `add_ics` and `pick_ics` turn one iCalendar file
// the user dropped on the window or picked in the open-file dialog into a
// calendar canvas with its events; `list_calendar_events` and
// `get_calendar_event_detail` read them back for the calendar views.
//
// An import checks its request before any lock, each refusal audited as
// `calendar_rejected` with its reason on `quillmark.calendar_mutation_failed`
// (written under `quillmark.audit_failed` with that target in `stream`):
//
//   empty path text, or a NUL (also escaped)   invalid_input
//     "invalid ics path"
//   settings above 65536 bytes                  payload_too_large
//     "calendar settings exceed 65536 byte cap"
//   width or height below 1                     invalid_geometry
//     "calendar width/height must be > 0"
//   neither an absolute path nor a local        not_found
//   file: URI, or nothing there                   "calendar source unavailable"
//   not dropped or picked (or used up)          not_from_drop_event
//     "calendar not from a drop event"
//
// then takes NotebookHandle until the answer is built (the file is opened
// without ever waiting and read bounded at 5 MiB, so reading under it is
// safe): the notebook guard and the blob store (not audited), then
//
//   the file inside the notebook's folder       source_inside_bundle
//     "calendar source inside bundle"
//   the file refused by the reader              <word>  "calendar rejected: <word>"
//   no calendar in it                           parse_failed  "calendar parse failed"
//   the blob not stored (read-only included)    internal  "internal: blob store failed"
//   the canvas refused                          page_missing, unknown_kind, source_missing
//                                               or internal (the creation table in the .cc)
//   the events not stored (nor the canvas)      events_store_failed
//     "calendar events store failed"
//
// The canvas, its events and their search rows commit together. A success
// audits `calendar_imported` (page_id, sha256_prefix, event_count) on
// `quillmark.calendar_mutation`. The reads audit nothing and serve a read-only notebook;
// their store failures answer "internal: calendar read failed".
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api-host/calendar_records.h"
#include "api-host/drop_allow_list.h"
#include "api-host/notebook_state.h"
#include "api-host/shell_parts.h"

namespace qm::calendar_dispatch {

inline constexpr std::string_view kMutationTarget = "quillmark.calendar_mutation";
inline constexpr std::string_view kMutationFailedTarget = "quillmark.calendar_mutation_failed";

// The largest settings text a calendar canvas takes, in bytes.
inline constexpr std::size_t kSettingsCap = 65536;
// The characters of a description in the list (the detail has them all).
inline constexpr std::size_t kDescriptionPreviewChars = 512;

// Audits one refused import.
void audit_rejected(std::string_view reason);

// The import of a path the page got from a drop event.
std::expected<CalendarImportDto, std::string> add_ics(NotebookHandle& handle,
                                                      DropEventAllowList& drops,
                                                      const AddIcsRequest& req);

// The import of a path already read (a picked file, as the dialog's bytes):
// the checks of `add_ics` from the settings on.
std::expected<CalendarImportDto, std::string> add_ics_path(NotebookHandle& handle,
                                                           DropEventAllowList& drops,
                                                           const std::filesystem::path& path,
                                                           const PagePlacement& placement);

// From the notebook on, for an admitted canonical path.
std::expected<CalendarImportDto, std::string> import_ics(NotebookHandle& handle,
                                                         const std::filesystem::path& canonical,
                                                         const PagePlacement& placement);

// None when the dialog was cancelled.
std::expected<std::optional<CalendarImportDto>, std::string> pick_ics(NotebookHandle& handle,
                                                                      DropEventAllowList& drops,
                                                                      const PickIcsRequest& req,
                                                                      FilePicker& picker);

// The events of a canvas by start; [] for an unknown one.
std::expected<std::vector<CalendarEventRecord>, std::string> list_calendar_events(
    NotebookHandle& handle, const ListCalendarEventsRequest& req);

// One event in full; none for an unknown id.
std::expected<std::optional<CalendarEventDetailDto>, std::string> get_calendar_event_detail(
    NotebookHandle& handle, const GetCalendarEventDetailRequest& req);

}  // namespace qm::calendar_dispatch
