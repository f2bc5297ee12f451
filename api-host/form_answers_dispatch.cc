/*
 * Turns a request for a form's answers into one file write or read. The display path is worked out
 * first, because that step also checks the page id and format without needing a notebook. The real
 * location is then resolved and used inside with_notebook, while the handle stays locked. Helpers
 * such as external_folder and location_of return a Refusal and write no event; the commands and
 * with_notebook hand it to reject, so one refusal gives one event.
 */
#include "api-host/form_answers_dispatch.h"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include "api-host/command_failure.h"
#include "api-host/notebook_guard.h"
#include "api-host/notebook_state_user_paths.h"
#include "platform/fs.h"
#include "svc-file/errors/form_answers.h"
#include "svc-file/form_answers.h"
#include "toolkit/audit_emit.h"

namespace qm::form_answers_dispatch {
namespace form_answers_dispatch_detail {

namespace fs = std::filesystem;
using form_answers::AnswersLocation;

// What a refusal answers, and the folder text its event names (the three
// refusals of an existing external folder only).
struct Refusal {
  // The word for the audit event; the caller never receives it as a separate value.
  std::string reason;
  std::string message;
  std::optional<std::string> folder;
};

// Takes the refusal by value, so the message can be moved out once the event has been written. The
// folder entry is added only when set, which keeps an empty folder out of the event.
std::unexpected<std::string> reject(Refusal refusal) {
  if (refusal.folder) {
    audit_emit::emit_failure(kMutationFailedTarget, "form_answers_rejected",
                             {{"reason", refusal.reason}, {"folder", *refusal.folder}});
  } else {
    audit_emit::emit_failure(kMutationFailedTarget, "form_answers_rejected",
                             {{"reason", refusal.reason}});
  }
  return std::unexpected(std::move(refusal.message));
}

// Only file io has its own rule. Any other error that reaches the table gets the general internal
// failure for "answers file operation".
constexpr command_failure::FailureRule kRules[] = {
    command_failure::when<svc_error::FormAnswersIo>(
        "io", command_failure::sentence("internal: answers file io failed")),
};
constexpr command_failure::FailureTable kFailures{
    kRules, command_failure::internal_failure("answers file operation")};

// A service refusal carries its own reason word; the rest go by the table.
Refusal refusal_of(const SvcFileError& error) {
  // Looked at before the table because this word comes from the error at run time. It is copied
  // once and used both as the audit reason and as the end of the message.
  if (const auto* refused = error.get<svc_error::FormAnswersRefused>()) {
    const std::string reason(refused->reason.text);
    return {reason, "answers file refused: " + reason, std::nullopt};
  }
  command_failure::CommandFailure failure = command_failure::describe_failure(error, kFailures);
  return {std::move(failure.reason), std::move(failure.message), std::nullopt};
}

// Keeps the folder text as the request gave it, not its canonical form. The word
// "folder_not_a_directory" gives the message "answers folder refused: folder_not_a_directory".
Refusal folder_refusal(std::string_view reason, const std::string& folder_text) {
  return {std::string(reason), "answers folder refused: " + std::string(reason), folder_text};
}

// The display path of the reply, after the page id and format checks.
SvcResult<std::string> display_path(const FormFileDestination& destination,
                                    std::string_view page_id, std::string_view format) {
  // An external destination shows the file name alone, so the reply does not repeat the user's
  // folder. For page p this is the difference between "form-answers-p.md" and
  // "attachments/csv/form-answers-p.csv".
  if (destination.external()) return form_answers::file_name(page_id, format);
  return form_answers::bundle_display_path(page_id, format);
}

// stat follows links, so a link to a folder counts as one. Any failure of stat, such as a missing
// path or a parent that may not be searched, also answers false.
bool is_real_directory(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A folder of the user's: a valid absolute path text naming an existing
// folder that is neither the notebook's folder nor below it.
std::expected<fs::path, Refusal> external_folder(const std::string& text,
                                                 const NotebookBundle& notebook) {
  // The text is checked before the file system is touched. This refusal carries no folder, so a
  // text that failed validation does not reach the audit event.
  if (auto valid = notebook_state::validate_user_path(text); !valid) {
    const std::string_view word = notebook_state::rejection_word(valid.error());
    return std::unexpected(
        Refusal{std::string(word), "answers folder refused: " + std::string(word), std::nullopt});
  }
  // Comparing canonical forms matters for the notebook check below: a link elsewhere that leads
  // into the notebook's folder must be seen as lying inside it.
  auto folder = canonicalize(text);
  if (!folder) return std::unexpected(folder_refusal("canonicalize_failed", text));
  // Canonicalising also succeeds for a regular file, so the kind of the target needs its own test.
  if (!is_real_directory(*folder)) {
    return std::unexpected(folder_refusal("folder_not_a_directory", text));
  }
  // A notebook folder that cannot be canonicalised cannot be compared.
  if (auto root = canonicalize(notebook.root()); root && is_same_or_below(*folder, *root)) {
    return std::unexpected(folder_refusal("folder_inside_notebook", text));
  }
  // The canonical folder goes on to the file work, so the path used is the one that was checked
  // and not the text of the request.
  return std::move(*folder);
}

std::expected<AnswersLocation, Refusal> location_of(const FormFileDestination& destination,
                                                    std::string_view page_id,
                                                    std::string_view format,
                                                    const NotebookBundle& notebook) {
  // Both branches below assign this, so one check after them turns a service error from either
  // into a Refusal.
  SvcResult<AnswersLocation> location;
  if (const ExternalAnswersFolder* external = destination.external()) {
    auto folder = external_folder(external->folder, notebook);
    if (!folder) return std::unexpected(std::move(folder.error()));
    location = form_answers::external_path(*folder, page_id, format);
  } else {
    location = form_answers::bundle_path(notebook.root(), page_id, format);
  }
  if (!location) return std::unexpected(refusal_of(location.error()));
  return std::move(*location);
}

// Only an external write names its folder; for the notebook's own folder the word "bundle" is
// enough. The answers text itself is in neither event, only its byte count.
void audit_written(const AnswersLocation& location, bool external, std::uint64_t bytes) {
  if (external) {
    audit_emit::emit_success(kMutationTarget, "form_answers_written",
                             {{"destination", "external"},
                              {"folder", location.base.native()},
                              {"file", location.file_name},
                              {"bytes", bytes}});
  } else {
    audit_emit::emit_success(
        kMutationTarget, "form_answers_written",
        {{"destination", "bundle"}, {"file", location.file_name}, {"bytes", bytes}});
  }
}

// Runs `work(notebook)` with NotebookHandle held, or refuses when no
// notebook is open. The connection is not needed: answers are files.
template <class Work>
auto with_notebook(NotebookHandle& handle, Work&& work)
    -> decltype(work(std::declval<const NotebookBundle&>())) {
  // This guard lives until the function returns, so the lock covers all of the work. The notebook
  // reference passed to the work is valid only during that call and must not be kept.
  auto active = handle.active.lock();
  if (!active->has_value()) {
    return reject({"no_active_notebook", std::string(notebook_guard::kNoActiveNotebook), {}});
  }
  // The first star goes through the lock guard, the second through the optional that was checked
  // above.
  return work(**active);
}

}  // namespace form_answers_dispatch_detail

std::expected<FormAnswersWriteDto, std::string> write_form_answers_file(
    NotebookHandle& handle, const WriteFormAnswersFileRequest& req) {
  using namespace form_answers_dispatch_detail;
  // Counts bytes, not characters, and the limit itself is allowed: 4194304 bytes pass, 4194305 are
  // refused. Testing this first keeps an oversized text from reaching the lock or the disk.
  if (req.text.size() > form_answers::kMaxBytes) {
    return reject({"payload_too_large",
                   "answers file exceeds " + std::to_string(form_answers::kMaxBytes) + " byte cap",
                   {}});
  }
  auto shown = display_path(req.destination, req.page_id, req.format);
  if (!shown) return reject(refusal_of(shown.error()));
  return with_notebook(
      handle,
      [&](const NotebookBundle& notebook) -> std::expected<FormAnswersWriteDto, std::string> {
        auto location = location_of(req.destination, req.page_id, req.format, notebook);
        if (!location) return reject(std::move(location.error()));
        auto written = form_answers::write_file(*location, req.text);
        if (!written) return reject(refusal_of(written.error()));
        // Runs only after the write succeeded, with the byte count write_file returned, so the
        // event and the reply give the same number.
        audit_written(*location, req.destination.external() != nullptr, *written);
        // Moving out of the captured display path is fine because with_notebook runs this lambda
        // at most once.
        return FormAnswersWriteDto{std::move(*shown), static_cast<std::int64_t>(*written)};
      });
}

std::expected<FormAnswersReadDto, std::string> read_form_answers_file(
    NotebookHandle& handle, const ReadFormAnswersFileRequest& req) {
  using namespace form_answers_dispatch_detail;
  auto shown = display_path(req.destination, req.page_id, req.format);
  if (!shown) return reject(refusal_of(shown.error()));
  return with_notebook(
      handle,
      [&](const NotebookBundle& notebook) -> std::expected<FormAnswersReadDto, std::string> {
        auto location = location_of(req.destination, req.page_id, req.format, notebook);
        if (!location) return reject(std::move(location.error()));
        auto text = form_answers::read_file(*location);
        // Only a real failure ends here. A missing file is a normal answer: the text stays empty
        // as an optional and the reply carries null.
        if (!text) return reject(refusal_of(text.error()));
        return FormAnswersReadDto{std::move(*shown), std::move(*text),
                                  static_cast<std::int64_t>(form_answers::kMaxBytes)};
      });
}

}  // namespace qm::form_answers_dispatch
