/*
 * Names answers files, finds their folder and reads or replaces them there. The naming functions
 * all go through `name_of`, so they refuse the same input with the same reason. `read_file` and
 * `write_file` both walk to the target folder with `enter_folders` and from then on work relative
 * to the open descriptor, not to a path. Calls share no state, and a helper's error is handed up
 * unchanged, so its reason or stage word reaches the caller.
 */
#include "svc-file/form_answers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/durable_replace.h"
#include "platform/fs.h"
#include "platform/owned_temp.h"
#include "platform/text.h"
#include "svc-file/errors/form_answers.h"

namespace qm::form_answers {
namespace form_answers_detail {

namespace fs = std::filesystem;

// Bytes and characters are the same here, as only ASCII passes. The longest file name is then 13 +
// 64 + 1 + 4 = 82 bytes.
constexpr std::size_t kMaxPageIdBytes = 64;
constexpr std::string_view kFilePrefix = "form-answers-";
// A write's temporary file: this prefix, then its writer and six random
// characters (platform/owned_temp.h), so that a later write sweeps what a
// killed one left without touching a live one's.
constexpr std::string_view kTempPrefix = ".quillmark-tmp-answers-";
// The process's umask still takes bits away from this when a folder is made.
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;

SvcFileError refused(FixedText reason) { return svc_error::FormAnswersRefused{reason}; }
SvcFileError io_failure(FixedText stage, IoError error) {
  return svc_error::FormAnswersIo{stage, std::move(error)};
}
// For use right after the failed call: anything run in between could change errno and so the
// reported error.
SvcFileError io_failure(FixedText stage) { return io_failure(stage, IoError::last()); }

// Plain ranges keep the answer independent of the locale, and the bytes of a non-ASCII letter fall
// outside them. With no dot and no slash allowed, an id can neither form ".." nor name another
// folder.
bool is_page_id_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

SvcResult<void> check_page_id(std::string_view page_id) {
  if (page_id.empty() || page_id.size() > kMaxPageIdBytes)
    return std::unexpected(refused("invalid_page_id"));
  for (const char c : page_id) {
    if (!is_page_id_byte(c)) return std::unexpected(refused("invalid_page_id"));
  }
  return {};
}

// The file name and the ending, after both checks in their order.
struct Named {
  std::string file_name;
  // Views a string literal returned by `ending`, not the caller's format, so it may outlive that
  // argument.
  std::string_view ending;
};
SvcResult<Named> name_of(std::string_view page_id, std::string_view format) {
  if (auto ok = check_page_id(page_id); !ok) return std::unexpected(std::move(ok.error()));
  auto end = ending(format);
  if (!end) return std::unexpected(std::move(end.error()));
  return Named{std::string(kFilePrefix) + std::string(page_id) + "." + std::string(*end), *end};
}

// A regular file only; a folder, a link, a FIFO or a device is refused.
SvcResult<void> check_kind(mode_t mode) {
  // The mode must come from a look that does not follow links, or from an open descriptor; a plain
  // stat would report a link's target and let the link pass.
  if (!S_ISREG(mode)) return std::unexpected(refused("not_a_regular_file"));
  return {};
}

// The base folder, then each folder below it entered without following a
// link. `create`: missing folders are made (a failure is stage
// `create_answers_dir`); otherwise a missing folder answers none.
SvcResult<std::optional<UniqueFd>> enter_folders(const AnswersLocation& location, bool create) {
  // An empty optional comes back only when `create` is false. The base is never made, so a base
  // that is missing during a write is an error.
  const FixedText stage = create ? FixedText("create_answers_dir") : FixedText("open_answers_dir");
  UniqueFd dir(::open(location.base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    if (!create && errno == ENOENT) return std::optional<UniqueFd>();
    return std::unexpected(io_failure(stage));
  }
  // For a notebook this enters "attachments", then for example "md". An external location has no
  // folders, so the loop is skipped and the base itself is answered.
  for (const std::string& name : location.folders) {
    // EEXIST is no failure: the folder may be from an earlier write or from one running now.
    // Whether the name really is a folder is settled by the open below.
    if (create && ::mkdirat(dir.get(), name.c_str(), kFolderMode) != 0 && errno != EEXIST) {
      return std::unexpected(io_failure(stage));
    }
    UniqueFd next(
        ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      if (!create && errno == ENOENT) return std::optional<UniqueFd>();
      return std::unexpected(io_failure(stage));  // a link (ELOOP) or a file (ENOTDIR) included
    }
    dir = std::move(next);
  }
  return std::optional<UniqueFd>(std::move(dir));
}

// `check_target` relative to an open folder.
SvcResult<void> check_target_at(int dir, const std::string& name) {
  struct stat st{};
  // A missing file passes, since a first write has nothing to replace.
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(io_failure("stat"));
  }
  return check_kind(st.st_mode);
}

// The stage words of a failed write, as the answers' errors name them.
FixedText stage_word(ReplaceStage stage) {
  switch (stage) {
    case ReplaceStage::open_folder:
    case ReplaceStage::create:
      // Both leave the switch for the word after it.
      break;
    case ReplaceStage::write:
      return "write_tmp";
    case ReplaceStage::sync:
      return "fsync_tmp";
    case ReplaceStage::rename:
      return "persist";
    case ReplaceStage::sync_folder:
      return "fsync_answers_dir";
  }
  return "tempfile_in_answers_dir";
}

}  // namespace form_answers_detail

// For showing or checking a location; reading and writing here do not go through this path.
std::filesystem::path AnswersLocation::full_path() const {
  using namespace form_answers_detail;
  fs::path out = base;
  for (const std::string& name : folders) out /= name;
  return out / file_name;
}

SvcResult<std::string_view> ending(std::string_view format) {
  using namespace form_answers_detail;
  if (format == "json") return "json";
  if (format == "csv") return "csv";
  if (format == "markdown") return "md";
  return std::unexpected(refused("unsupported_format"));
}

SvcResult<std::string> file_name(std::string_view page_id, std::string_view format) {
  using namespace form_answers_detail;
  auto named = name_of(page_id, format);
  if (!named) return std::unexpected(std::move(named.error()));
  return std::move(named->file_name);
}

SvcResult<std::string> bundle_display_path(std::string_view page_id, std::string_view format) {
  using namespace form_answers_detail;
  auto named = name_of(page_id, format);
  if (!named) return std::unexpected(std::move(named.error()));
  // Must stay in step with the folders in `bundle_path`, or the path shown would differ from the
  // place written.
  return std::string(kAttachmentsFolder) + "/" + std::string(named->ending) + "/" +
         named->file_name;
}

SvcResult<AnswersLocation> bundle_path(const std::filesystem::path& root, std::string_view page_id,
                                       std::string_view format) {
  using namespace form_answers_detail;
  auto named = name_of(page_id, format);
  if (!named) return std::unexpected(std::move(named.error()));
  return AnswersLocation{root,
                         {std::string(kAttachmentsFolder), std::string(named->ending)},
                         std::move(named->file_name)};
}

SvcResult<AnswersLocation> external_path(const std::filesystem::path& folder,
                                         std::string_view page_id, std::string_view format) {
  using namespace form_answers_detail;
  auto named = name_of(page_id, format);
  if (!named) return std::unexpected(std::move(named.error()));
  return AnswersLocation{folder, {}, std::move(named->file_name)};
}

SvcResult<void> check_target(const std::filesystem::path& path) {
  using namespace form_answers_detail;
  struct stat st{};
  // Only the last part of the path is held to this: links among the folders above it are followed.
  // ENOENT also covers a missing parent folder.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(io_failure("stat"));
  }
  return check_kind(st.st_mode);
}

// An empty file gives an empty text, which is distinct from none.
SvcResult<std::optional<std::string>> read_file(const AnswersLocation& location) {
  using namespace form_answers_detail;
  auto dir = enter_folders(location, false);
  if (!dir) return std::unexpected(std::move(dir.error()));
  if (!*dir) return std::optional<std::string>();
  const int dir_fd = (*dir)->get();
  // Looking before opening keeps a device from being opened at all, and gives a socket the reason
  // word instead of a failed `open`.
  if (auto ok = check_target_at(dir_fd, location.file_name); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // Without following a final link and without waiting: a FIFO opens at
  // once and is refused below, before any read.
  UniqueFd file(
      ::openat(dir_fd, location.file_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) {
    // The file can vanish, or become a link, after the look above; both cases get the answer they
    // would have had there.
    if (errno == ENOENT) return std::optional<std::string>();
    if (errno == ELOOP) return std::unexpected(refused("not_a_regular_file"));
    return std::unexpected(io_failure("open"));
  }
  struct stat st{};
  // Asks the descriptor, so the kind and size belong to the file that will be read, whatever the
  // name points to by now.
  if (::fstat(file.get(), &st) != 0) return std::unexpected(io_failure("metadata"));
  if (auto ok = check_kind(st.st_mode); !ok) return std::unexpected(std::move(ok.error()));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxBytes) {
    return std::unexpected(refused("answers_file_too_large"));
  }
  // One byte over the cap, 4,194,305, lets `answers_text` notice a file that has grown. Reading
  // just the cap would pass off a cut text as whole.
  auto content = read_at_most(file.get(), kMaxBytes + 1);
  if (!content) return std::unexpected(io_failure("read", std::move(content.error())));
  auto text = answers_text(std::move(*content));
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

SvcResult<std::string> answers_text(std::string content) {
  using namespace form_answers_detail;
  // A file that grew after its size was read is held to the same cap.
  if (content.size() > kMaxBytes) return std::unexpected(refused("answers_file_too_large"));
  // Comes after the size, so an oversized text is reported as too large even when its encoding is
  // bad too.
  if (!is_valid_utf8(content)) return std::unexpected(refused("not_utf8"));
  return content;
}

SvcResult<std::uint64_t> write_file(const AnswersLocation& location, std::string_view content) {
  using namespace form_answers_detail;
  // Checked before any folder is made, so a refused text leaves the disk untouched.
  if (content.size() > kMaxBytes) return std::unexpected(refused("payload_too_large"));
  auto dir = enter_folders(location, true);
  if (!dir) return std::unexpected(std::move(dir.error()));
  const int dir_fd = (*dir)->get();
  // Needed before the replace, because a rename would put the new file over a link or a FIFO
  // without complaint.
  if (auto ok = check_target_at(dir_fd, location.file_name); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // What writes killed midway left; a live write's name is its own.
  owned_temp::sweep(dir_fd, kTempPrefix);
  const DurableReplace how{.folder = {},
                           .file_name = location.file_name,
                           .temp_names = [] { return owned_temp::name(kTempPrefix); },
                           .mode = kFileMode};
  if (auto replaced = durable_replace_at(dir_fd, how, content); !replaced) {
    ReplaceFailure& failure = replaced.error();
    return std::unexpected(io_failure(stage_word(failure.stage), std::move(failure.error)));
  }
  // Counts bytes, not characters: "é" answers 2.
  return static_cast<std::uint64_t>(content.size());
}

}  // namespace qm::form_answers
