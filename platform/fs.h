// File-system layer: owned descriptors, whole-file reads and writes,
// exclusive temporary files and their removal, renames with and without
// replacement, fsync of files and folders, canonical paths and free space.
// Paths are bytes and are never turned into lossy text here.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/io_error.h"

namespace qm {

template <class T>
using IoResult = std::expected<T, IoError>;

// An owned file descriptor, closed when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release();
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes all bytes, retrying short and interrupted writes.
IoResult<void> write_all(int fd, std::string_view bytes);
// Reads a whole file.
IoResult<std::string> read_file(const std::filesystem::path& path);
// Reads from `fd` until its end or until `limit` bytes have been read,
// whichever comes first.
IoResult<std::string> read_at_most(int fd, std::size_t limit);

IoResult<void> fsync_fd(int fd);
// fsync of an open folder, so a rename inside it is durable. EINVAL counts as
// success: several removable-disk and network file systems cannot flush a
// folder at all, and the entry is then as durable as they make it.
IoResult<void> fsync_folder_fd(int fd);
// fsync_folder_fd of the folder at `dir`.
IoResult<void> fsync_dir(const std::filesystem::path& dir);
// Test hooks only: every later folder fsync fails with `error` instead of
// running (0 lets them run again). Unarmed, the check is one atomic load.
void fail_folder_syncs_with(int error);

// A new file `dir/<prefix><6 random letters and digits>`, opened for writing
// with O_CREAT|O_EXCL|O_CLOEXEC; retried on a name clash.
struct TempFile {
  UniqueFd fd;
  std::filesystem::path path;
};
IoResult<TempFile> create_temp_file(const std::filesystem::path& dir, std::string_view prefix);
// Whether `name` is one `create_temp_file` makes with `prefix`: the prefix
// and exactly six ASCII letters or digits.
bool is_temp_file_name(std::string_view name, std::string_view prefix);

// Private temporary files and folders, for data that is the user's own
// (backup spools, database copies): named ".tmp" and six random letters and
// digits, created only where no entry of that name exists (a file 0600,
// O_RDWR|O_CREAT|O_EXCL|O_CLOEXEC; a folder 0700), removed when dropped.
// A taken name is replaced by another; after kTempNameAttempts taken names
// the creation fails with AlreadyExists, "too many temporary files exist".
// (create_temp_file above makes 0644 files; OnDisk narrows those of the
// application data to 0600 before writing, FileAccess::owner_only.)
inline constexpr int kTempNameAttempts = 65'536;
// Gives the name of each attempt; tests pass one that makes every name clash.
using TempNameSource = std::function<std::string()>;
// ".tmp" followed by six random letters and digits (A-Z, a-z, 0-9).
std::string random_temp_name();

class PrivateTempFile {
 public:
  static constexpr int kCurrentDir = -100;  // AT_FDCWD, without <fcntl.h>

  // `dir_fd`, when given, is the folder `path` is relative to; it is
  // borrowed and must stay open as long as the file is temporary.
  PrivateTempFile(UniqueFd fd, std::filesystem::path path, int dir_fd = kCurrentDir)
      : fd_(std::move(fd)), path_(std::move(path)), dir_fd_(dir_fd) {}
  PrivateTempFile(PrivateTempFile&& other) noexcept
      : fd_(std::move(other.fd_)), path_(std::exchange(other.path_, {})), dir_fd_(other.dir_fd_) {}
  PrivateTempFile& operator=(PrivateTempFile&& other) noexcept;
  PrivateTempFile(const PrivateTempFile&) = delete;
  PrivateTempFile& operator=(const PrivateTempFile&) = delete;
  ~PrivateTempFile() { remove(); }

  // Open for reading and writing; reads start wherever the caller seeks.
  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }
  // Renames the file over `target` (replacing it); from then on nothing is
  // removed. On failure the file stays temporary.
  IoResult<void> persist(const std::filesystem::path& target);

 private:
  void remove();

  UniqueFd fd_;
  std::filesystem::path path_;  // empty once persisted or moved from
  int dir_fd_ = kCurrentDir;
};

IoResult<PrivateTempFile> create_private_temp_file(const std::filesystem::path& dir,
                                                   const TempNameSource& names = random_temp_name);
// The same inside the open folder `dir_fd` (borrowed: keep it open while the
// file is temporary), so that no path is looked up again between creating,
// renaming and removing it; persist then takes a name in that folder.
IoResult<PrivateTempFile> create_private_temp_file_at(
    int dir_fd, const TempNameSource& names = random_temp_name);

class PrivateTempFolder {
 public:
  explicit PrivateTempFolder(std::filesystem::path path) : path_(std::move(path)) {}
  PrivateTempFolder(PrivateTempFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  PrivateTempFolder& operator=(PrivateTempFolder&& other) noexcept;
  PrivateTempFolder(const PrivateTempFolder&) = delete;
  PrivateTempFolder& operator=(const PrivateTempFolder&) = delete;
  // Removes the folder with everything in it, ignoring failures.
  ~PrivateTempFolder() { remove(); }

  const std::filesystem::path& path() const { return path_; }
  // Renames the folder to `target` with rename(2), which takes the place of
  // an empty folder there and fails with DirectoryNotEmpty (or AlreadyExists)
  // over a folder holding anything; from then on nothing is removed. On
  // failure the folder stays temporary.
  IoResult<void> persist(const std::filesystem::path& target);

 private:
  void remove();

  std::filesystem::path path_;  // empty once persisted or moved from
};

IoResult<PrivateTempFolder> create_temp_folder(const std::filesystem::path& dir,
                                               const TempNameSource& names = random_temp_name);

// The system's temporary folder ($TMPDIR, else /tmp), where private
// temporary files and folders go; a TMPDIR naming no folder is a failure, as
// creating something in it would have been.
IoResult<std::filesystem::path> system_temp_folder();

// Removes a temporary file when it goes (or at `remove`), unless `disarm`
// said it was moved into place.
class TempFileGuard {
 public:
  explicit TempFileGuard(std::filesystem::path path) : path_(std::move(path)) {}
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  ~TempFileGuard() { remove(); }
  void disarm() { path_.clear(); }
  void remove();

 private:
  std::filesystem::path path_;
};

// Removes a file (or an empty folder), ignoring every failure: for clean-ups
// whose outcome changes nothing.
void remove_quietly(const std::filesystem::path& path);

// Renames without replacing an existing target (EEXIST when there is one):
// renameat2(RENAME_NOREPLACE), or link + unlink where the file system
// refuses it.
IoResult<void> rename_no_replace(const std::filesystem::path& from,
                                 const std::filesystem::path& to);
IoResult<void> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// realpath(3): absolute, every link resolved; the path must exist.
IoResult<std::filesystem::path> canonicalize(const std::filesystem::path& path);

// Whether `path` is `folder` or lies below it, compared name by name (so
// "/a/bc" is not below "/a/b"); empty names from repeated or trailing
// separators do not count. Pure: give both in canonical form.
bool is_same_or_below(const std::filesystem::path& path, const std::filesystem::path& folder);

// Bytes the current user may still write on the volume holding `path`.
IoResult<std::uint64_t> free_space(const std::filesystem::path& path);
// statvfs by default; tests pass their own to stand on a full disk.
using FreeSpaceFn = std::function<IoResult<std::uint64_t>(const std::filesystem::path&)>;

}  // namespace qm
