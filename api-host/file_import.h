// The steps every import of a user's file into a new canvas shares (a
// calendar, a table): the dropped path's text read, the path made canonical
// and matched against the drop allow list, the refusal of a file inside the
// open notebook, and the creation of the canvas with its content (one
// transaction: a content that cannot be stored takes the canvas with it). Each family gives its own
// texts, reason words and audit target (`ImportWording`); every refusal here writes the one failure
// event `<rejected_op> reason=<word>` on the family's target.
//
//   empty text, or a NUL (also one escaped in a URI)  invalid_input
//   neither an absolute path nor a local file: URI,   not_found
//   or nothing there to canonicalise
//   not dropped or picked within 30 s, or used up     not_from_drop_event
//   the file inside the open notebook's folder        source_inside_bundle
//   content failed, canvas rolled back with it        <content_reason>
//
// A relative text is never resolved against the working folder.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "api-host/canvas_content.h"
#include "api-host/command_failure.h"
#include "api-host/drop_allow_list.h"
#include "svc-file/bundle.h"
#include "svc-file/bundle_connection.h"
#include "svc-file/canvas_instance.h"
#include "svc-file/instances.h"

namespace qm::file_import {

// What one family says for the shared steps.
struct ImportWording {
  std::string_view failed_target;   // e.g. "quillmark.calendar_mutation_failed"
  std::string_view rejected_op;     // e.g. "calendar_rejected"
  std::string_view invalid_path;    // e.g. "invalid ics path"
  std::string_view unavailable;     // e.g. "calendar source unavailable"
  std::string_view not_dropped;     // e.g. "calendar not from a drop event"
  std::string_view inside_bundle;   // e.g. "calendar source inside bundle"
  std::string_view content_failed;  // e.g. "calendar events store failed"
  std::string_view content_reason;  // e.g. "events_store_failed"
};

// Audits `reason` as the family's refusal and answers `message`.
std::unexpected<std::string> reject(const ImportWording& wording, std::string_view reason,
                                    std::string_view message);

// The path a dropped path's text stands for (platform/path_text.h).
std::expected<std::filesystem::path, std::string> read_path_text(const ImportWording& wording,
                                                                 std::string_view text);

// The canonical form of `path`, admitted by one entry of the allow list
// (which this uses up).
std::expected<std::filesystem::path, std::string> admit(const ImportWording& wording,
                                                        DropEventAllowList& drops,
                                                        const std::filesystem::path& path);

// Refuses a canonical path inside the open notebook's folder.
std::expected<void, std::string> refuse_inside_notebook(const ImportWording& wording,
                                                        const NotebookBundle& notebook,
                                                        const std::filesystem::path& canonical);

// The content of a new canvas, written with the connection held; any error
// is a failure (its text is not shown).
using ContentWrite = std::function<bool(sqlite::Database& db, const CanvasInstance& created)>;

// Creates the canvas (its store errors answered by `failures`) and writes
// its content, then runs `also` (its index rows), all in one transaction
// (api-host/canvas_content.h). Takes the connection lock itself; call it
// without.
std::expected<CanvasInstance, std::string> create_with_content(
    const ImportWording& wording, const BundleConnection& conn,
    const instances::NewInstance& instance, const command_failure::FailureTable& failures,
    const ContentWrite& write_content, const bundle::AlsoCommit<CanvasInstance>& also = {});

}  // namespace qm::file_import
