// The answers files of pages used as forms: a text of at most 4 MiB of UTF-8
// that the front end renders (JSON, CSV or Markdown) and parses again, kept
// either in the notebook, under `attachments/<ending>/`, or in a folder of
// the user's. The file is named "form-answers-<page id>.<ending>".
//
// A location is a base folder that exists (the notebook root, or the
// canonical external folder), the folders below it, and the file name. The
// folders below the base are created and entered one by one without
// following links, so a link planted inside a notebook (say `attachments`
// pointing elsewhere) makes the write fail instead of sending it out of the
// notebook. The file itself is opened without following a final link and
// without waiting, and anything but a regular file is refused: a FIFO under
// the answers name can never hang a read.
//
// A write goes through a temporary file in the target folder, flushed, then
// renamed over the target, then the folder is flushed: a reader sees the old
// file or the new one, never a part, and a failed write leaves the old file
// and no temporary file behind.
//
// Failures are `FormAnswersRefused` with a reason word (`invalid_page_id`,
// `unsupported_format`, `payload_too_large`, `not_a_regular_file`,
// `answers_file_too_large`, `not_utf8`) or `FormAnswersIo` with the stage
// that failed (`stat`, `open_answers_dir`, `create_answers_dir`, `open`,
// `metadata`, `read`, `tempfile_in_answers_dir`, `write_tmp`, `fsync_tmp`,
// `persist`, `fsync_answers_dir`).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace qm::form_answers {

// The largest answers text, in bytes, for writing and reading alike.
inline constexpr std::uint64_t kMaxBytes = 4'194'304;
// The notebook's folder of attachments.
inline constexpr std::string_view kAttachmentsFolder = "attachments";

// Where one answers file lives.
struct AnswersLocation {
  std::filesystem::path base;        // an existing folder
  std::vector<std::string> folders;  // below `base`, outermost first
  std::string file_name;

  std::filesystem::path full_path() const;
};

// The file-name ending of a format ("json", "csv", "markdown" → "md"),
// compared exactly; `unsupported_format` otherwise.
SvcResult<std::string_view> ending(std::string_view format);

// Both check the page id (1 to 64 ASCII letters, digits, "_" or "-";
// `invalid_page_id`), then the format.
// "form-answers-<page id>.<ending>".
SvcResult<std::string> file_name(std::string_view page_id, std::string_view format);
// "attachments/<ending>/<file name>", with forward slashes.
SvcResult<std::string> bundle_display_path(std::string_view page_id, std::string_view format);

// The same checks, then the file's location in the notebook at `root` or in
// the (canonical) `folder`.
SvcResult<AnswersLocation> bundle_path(const std::filesystem::path& root, std::string_view page_id,
                                       std::string_view format);
SvcResult<AnswersLocation> external_path(const std::filesystem::path& folder,
                                         std::string_view page_id, std::string_view format);

// Looks at `path` without following a final link: nothing there is fine; a
// folder, a link or anything else that is not a regular file is
// `not_a_regular_file`; a failure to look is stage `stat`.
SvcResult<void> check_target(const std::filesystem::path& path);

// The file's text, or none when it (or one of its folders) does not exist.
SvcResult<std::optional<std::string>> read_file(const AnswersLocation& location);

// The answers text of a file's bytes: at most `kMaxBytes` bytes
// (`answers_file_too_large`) of valid UTF-8 (`not_utf8`).
SvcResult<std::string> answers_text(std::string content);

// Replaces the file with `content` (creating the folders below the base);
// answers the bytes written.
SvcResult<std::uint64_t> write_file(const AnswersLocation& location, std::string_view content);

}  // namespace qm::form_answers
