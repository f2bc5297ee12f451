/*
 * Carries an import from the dropped text to a stored canvas. The text becomes a path in
 * read_path_text, admit turns that path into its canonical form, and refuse_inside_notebook
 * compares the form it is given as it stands, so it has to come after admit. A refusal leaves
 * through reject, which pairs one audit event with the error text. Nothing is kept here between
 * calls; what changes is the allow list passed in, and the notebook once the canvas is created.
 */
#include "api-host/file_import.h"

#include <utility>
#include <variant>

#include "platform/fs.h"
#include "platform/path_text.h"
#include "toolkit/audit_emit.h"

namespace qm::file_import {
namespace file_import_detail {

namespace fs = std::filesystem;

// The notebook's folder in the form the imported path has (canonical), or
// as it was opened when it cannot be canonicalised.
fs::path canonical_root(const NotebookBundle& notebook) {
  auto root = canonicalize(notebook.root());
  return root ? std::move(*root) : notebook.root();
}

}  // namespace file_import_detail

std::unexpected<std::string> reject(const ImportWording& wording, std::string_view reason,
                                    std::string_view message) {
  // The event gets only the short reason word and the caller only the message, so the two can be
  // worded separately.
  audit_emit::emit_failure(wording.failed_target, wording.rejected_op, {{"reason", reason}});
  return std::unexpected(std::string(message));
}

std::expected<std::filesystem::path, std::string> read_path_text(const ImportWording& wording,
                                                                 std::string_view text) {
  if (text.empty()) return reject(wording, "invalid_input", wording.invalid_path);
  auto path = local_path_from_text(text);
  if (path) return std::move(*path);
  // A NUL counts as malformed input, like an empty text. Other errors count as a missing source:
  // the relative text "notes/a.ics" answers not_found.
  if (path.error() == PathTextError::holds_nul) {
    return reject(wording, "invalid_input", wording.invalid_path);
  }
  return reject(wording, "not_found", wording.unavailable);
}

std::expected<std::filesystem::path, std::string> admit(const ImportWording& wording,
                                                        DropEventAllowList& drops,
                                                        const std::filesystem::path& path) {
  auto canonical = canonicalize(path);
  if (!canonical) return reject(wording, "not_found", wording.unavailable);
  // The entry is used up here, so a refusal in a later step still costs it and a retry needs a new
  // drop or pick. A path that fails to canonicalise returns earlier and leaves the list untouched.
  if (!drops.take(*canonical)) return reject(wording, "not_from_drop_event", wording.not_dropped);
  return std::move(*canonical);
}

std::expected<void, std::string> refuse_inside_notebook(const ImportWording& wording,
                                                        const NotebookBundle& notebook,
                                                        const std::filesystem::path& canonical) {
  using namespace file_import_detail;
  if (!is_same_or_below(canonical, canonical_root(notebook))) return {};
  return reject(wording, "source_inside_bundle", wording.inside_bundle);
}

std::expected<CanvasInstance, std::string> create_with_content(
    const ImportWording& wording, const BundleConnection& conn,
    const instances::NewInstance& instance, const command_failure::FailureTable& failures,
    const ContentWrite& write_content, const bundle::AlsoCommit<CanvasInstance>& also) {
  auto created = canvas_content::create_with_content(conn, instance, write_content, also);
  if (created) return std::move(*created);
  // The error holds one of several types. SvcFileError means the store refused, and the family's
  // table words it; anything else is answered as failed content, without its cause.
  if (const auto* refused = std::get_if<SvcFileError>(&created.error())) {
    const command_failure::CommandFailure failure =
        command_failure::describe_failure(*refused, failures);
    return reject(wording, failure.reason, failure.message);
  }
  return reject(wording, wording.content_reason, wording.content_failed);
}

}  // namespace qm::file_import
