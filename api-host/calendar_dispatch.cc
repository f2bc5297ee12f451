/*
 * Imports an iCalendar file onto a notebook page as a canvas instance, keeping both the file's
 * bytes as a blob and its parsed events. A request by path and a pick from the dialog meet in
 * add_ics_path, which checks the placement, has the path admitted and hands over to import_ics.
 * From there the work runs under the notebook guard in import_into: the file is read, parsed and
 * stored, the instance created with its events, and success audited last.
 */
#include "api-host/calendar_dispatch.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>

#include "api-host/command_failure.h"
#include "api-host/file_import.h"
#include "api-host/file_pick.h"
#include "api-host/instance_dispatch.h"
#include "api-host/notebook_guard.h"
#include "api-host/search_sync_data.h"
#include "calendar/calendar_store.h"
#include "calendar/ics.h"
#include "records/count_field.h"
#include "svc-file/blob_store.h"
#include "svc-file/calendar_import.h"
#include "svc-file/errors/database.h"
#include "svc-file/errors/instance.h"
#include "svc-file/errors/node.h"
#include "svc-file/instances.h"
#include "toolkit/audit_emit.h"

namespace qm::calendar_dispatch {
namespace calendar_dispatch_detail {

namespace fs = std::filesystem;
using command_failure::display_text;
using command_failure::FailureRule;
using command_failure::FailureTable;
using command_failure::sentence;
using command_failure::when;

constexpr std::string_view kBlobStoreUnavailable = "internal: blob store unavailable";
// How many hex characters of the blob's hash go into the audit event.
constexpr std::size_t kHashPrefix = 8;

// The texts the shared import helpers use for this kind of file. The rejected_op here must stay
// equal to the name audit_rejected emits, or calendar refusals would appear under two names in the
// audit log.
constexpr file_import::ImportWording kWording{
    .failed_target = kMutationFailedTarget,
    .rejected_op = "calendar_rejected",
    .invalid_path = "invalid ics path",
    .unavailable = "calendar source unavailable",
    .not_dropped = "calendar not from a drop event",
    .inside_bundle = "calendar source inside bundle",
    .content_failed = "calendar events store failed",
    .content_reason = "events_store_failed",
};

// What a refused canvas creation answers.
constexpr FailureRule kCreationRules[] = {
    when<svc_error::NodeNotFound>("page_missing", display_text()),
    when<svc_error::ReadOnlyBundle>("internal", sentence("notebook is open read-only")),
    when<svc_error::UnknownInstanceKind>("unknown_kind", display_text()),
    when<svc_error::InstanceSourceMissing>("source_missing", display_text()),
};
// Creation errors that no rule above matches fall back to the internal failure labelled "calendar
// import".
constexpr FailureTable kCreationFailures{kCreationRules,
                                         command_failure::internal_failure("calendar import")};

// The request checks that need no notebook, after the path's text.
std::expected<void, std::string> check_placement(const PagePlacement& at) {
  // The cap counts bytes, not characters, and settings of exactly kSettingsCap bytes still pass.
  if (at.settings.size() > kSettingsCap) {
    audit_rejected("payload_too_large");
    return std::unexpected("calendar settings exceed " + std::to_string(kSettingsCap) +
                           " byte cap");
  }
  // Zero and negative sizes are both refused, so 1 by 1 is the smallest placement accepted.
  if (at.placement.width < 1 || at.placement.height < 1) {
    audit_rejected("invalid_geometry");
    return std::unexpected(std::string("calendar width/height must be > 0"));
  }
  return {};
}

// The file read and parsed; refusals audited.
std::expected<std::pair<std::string, ics::ParsedCalendar>, std::string> read_file(
    const fs::path& canonical) {
  auto bytes = calendar_import::read_ics_file(canonical);
  if (!bytes) {
    // The same word goes to the audit and, after "calendar rejected: ", into the caller's message,
    // so the two can be matched.
    const std::string_view word = ics_read_error_word(bytes.error());
    return file_import::reject(kWording, word, "calendar rejected: " + std::string(word));
  }
  auto parsed = ics::read_calendar(*bytes);
  if (!parsed) return file_import::reject(kWording, "parse_failed", "calendar parse failed");
  // Both forms are needed later: the raw bytes become the blob, the parsed events become rows.
  // They are moved, as the file may be large.
  return std::pair{std::move(*bytes), std::move(*parsed)};
}

// From the notebook guard on.
std::expected<CalendarImportDto, std::string> import_into(const NotebookBundle& notebook,
                                                          const BundleConnection& conn,
                                                          const fs::path& canonical,
                                                          const PagePlacement& placement) {
  auto store = BlobStore::open(notebook.blobs_dir(), conn);
  if (!store) return std::unexpected(std::string(kBlobStoreUnavailable));
  // This check needs the open notebook, so it cannot run with the earlier path checks; it comes
  // before the file is read.
  if (auto inside = file_import::refuse_inside_notebook(kWording, notebook, canonical); !inside) {
    return std::unexpected(std::move(inside.error()));
  }
  auto file = read_file(canonical);
  if (!file) return std::unexpected(std::move(file.error()));
  const std::string& bytes = file->first;
  const ics::ParsedCalendar& parsed = file->second;
  // Stored only after parsing succeeded, so a file that is not a calendar leaves no blob behind.
  // The blob also has to come before the instance, which refers to it by hash.
  auto blob = blob_store::put(*store, std::string_view(bytes));
  if (!blob) return file_import::reject(kWording, "internal", "internal: blob store failed");
  // The first callback writes the events under the new canvas's id, which exists only once the
  // instance is created; the second indexes the calendar for search.
  auto created = file_import::create_with_content(
      kWording, conn, instance_dispatch::placed_instance(placement, "calendar", blob->hash),
      kCreationFailures,
      [&](sqlite::Database& db, const CanvasInstance& canvas) {
        // Only success or failure is passed on; the detail of a store error is dropped here.
        return calendar_store::insert_events(db, canvas.id, parsed.events).has_value();
      },
      search_sync::index_new_calendar);
  if (!created) return std::unexpected(std::move(created.error()));
  const std::uint32_t event_count = records::count_field(parsed.events.size());
  // Emitted only once the instance and its events have been created, so a failed import never logs
  // a success.
  audit_emit::emit_success(kMutationTarget, "calendar_imported",
                           {{"page_id", placement.page_id},
                            {"sha256_prefix", std::string_view(blob->hash).substr(0, kHashPrefix)},
                            {"event_count", event_count}});
  // The skipped count comes from the parser and is reported apart from event_count, so the caller
  // can tell that part of the file was left out.
  return CalendarImportDto{.instance = instance_dispatch::instance_reply(*created),
                           .event_count = event_count,
                           .skipped_count = records::count_field(parsed.skipped_count)};
}

}  // namespace calendar_dispatch_detail

// Also called by check_placement above for refusals that never reach the shared import helpers.
void audit_rejected(std::string_view reason) {
  audit_emit::emit_failure(kMutationFailedTarget, "calendar_rejected", {{"reason", reason}});
}

// Expects a canonical path and a placement that has already been checked; it repeats neither
// check. add_ics_path does both before calling it.
std::expected<CalendarImportDto, std::string> import_ics(NotebookHandle& handle,
                                                         const std::filesystem::path& canonical,
                                                         const PagePlacement& placement) {
  using namespace calendar_dispatch_detail;
  // The notebook and its connection are references lent by the guard, so all work on them stays
  // inside the callback.
  return notebook_guard::with_open_notebook(
      handle, [&](const NotebookBundle& notebook, const BundleConnection& conn) {
        return import_into(notebook, conn, canonical, placement);
      });
}

std::expected<CalendarImportDto, std::string> add_ics_path(NotebookHandle& handle,
                                                           DropEventAllowList& drops,
                                                           const std::filesystem::path& path,
                                                           const PagePlacement& placement) {
  using namespace calendar_dispatch_detail;
  // The placement is checked first because it needs neither the disk nor the notebook; a bad one
  // is refused before the path is put to the allow list.
  if (auto checked = check_placement(placement); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto canonical = file_import::admit(kWording, drops, path);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  return import_ics(handle, *canonical, placement);
}

std::expected<CalendarImportDto, std::string> add_ics(NotebookHandle& handle,
                                                      DropEventAllowList& drops,
                                                      const AddIcsRequest& req) {
  using namespace calendar_dispatch_detail;
  // Only the path's text is checked here; everything else is left to add_ics_path, so typed and
  // picked paths follow the same rules.
  auto path = file_import::read_path_text(kWording, req.path);
  if (!path) return std::unexpected(std::move(path.error()));
  return add_ics_path(handle, drops, *path, req.at);
}

std::expected<std::optional<CalendarImportDto>, std::string> pick_ics(NotebookHandle& handle,
                                                                      DropEventAllowList& drops,
                                                                      const PickIcsRequest& req,
                                                                      FilePicker& picker) {
  using namespace calendar_dispatch_detail;
  // A picked file goes through add_ics_path like any other, with the same allow list that is
  // handed to the picker. The last callback tells the helper which instance id came out of the
  // import.
  return file_pick::pick_and_import(
      picker, calendar_filter(), drops, {kMutationTarget, "calendar"},
      [&](const fs::path& path) { return add_ics_path(handle, drops, path, req.at); },
      [](const CalendarImportDto& imported) { return imported.instance.id; });
}

}  // namespace qm::calendar_dispatch
