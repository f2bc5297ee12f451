#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "platform/random.h"

namespace qm {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

IoResult<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    if (n == 0) return std::unexpected(IoError::other("failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

IoResult<std::string> read_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(IoError::last());
  return read_at_most(fd.get(), std::string::npos);
}

IoResult<std::string> read_at_most(int fd, std::size_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    const std::size_t want = std::min(sizeof buf, limit - out.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

IoResult<void> fsync_fd(int fd) {
  if (::fsync(fd) != 0) return std::unexpected(IoError::last());
  return {};
}

namespace fs_sync_detail {

std::atomic<int> g_folder_sync_error{0};

}  // namespace fs_sync_detail

void fail_folder_syncs_with(int error) { fs_sync_detail::g_folder_sync_error.store(error); }

IoResult<void> fsync_folder_fd(int fd) {
  const int injected = fs_sync_detail::g_folder_sync_error.load(std::memory_order_relaxed);
  const int result = injected != 0 ? -1 : ::fsync(fd);
  if (result == 0) return {};
  const int error = injected != 0 ? injected : errno;
  if (error == EINVAL) return {};  // the file system cannot flush folders
  return std::unexpected(IoError::from_errno(error));
}

IoResult<void> fsync_dir(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(IoError::last());
  return fsync_folder_fd(fd.get());
}

namespace fs_detail {

// Six random letters and digits after `prefix`.
std::string random_name(std::string_view prefix) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string name(prefix);
  for (int i = 0; i < 6; ++i) name += kAlphabet[random_uniform(kAlphabet.size())];
  return name;
}

// Calls `create` with one name after another until it answers something
// other than EEXIST; after kTempNameAttempts clashes, AlreadyExists.
template <class Create>
auto first_free_name(const std::filesystem::path& dir, const TempNameSource& names, Create create)
    -> decltype(create(dir)) {
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    auto made = create(dir / names());
    if (made || made.error().code != EEXIST) return made;
  }
  return std::unexpected(
      IoError::of_kind(IoErrorKind::AlreadyExists, "too many temporary files exist"));
}

}  // namespace fs_detail

static_assert(PrivateTempFile::kCurrentDir == AT_FDCWD);

std::string random_temp_name() { return fs_detail::random_name(".tmp"); }

PrivateTempFile& PrivateTempFile::operator=(PrivateTempFile&& other) noexcept {
  if (this != &other) {
    remove();
    fd_ = std::move(other.fd_);
    path_ = std::exchange(other.path_, {});
    dir_fd_ = other.dir_fd_;
  }
  return *this;
}

IoResult<void> PrivateTempFile::persist(const std::filesystem::path& target) {
  if (::renameat(dir_fd_, path_.c_str(), dir_fd_, target.c_str()) != 0) {
    return std::unexpected(IoError::last());
  }
  path_.clear();
  return {};
}

void PrivateTempFile::remove() {
  if (!path_.empty()) ::unlinkat(dir_fd_, path_.c_str(), 0);
  path_.clear();
  fd_.reset();
}

IoResult<PrivateTempFile> create_private_temp_file(const std::filesystem::path& dir,
                                                   const TempNameSource& names) {
  return fs_detail::first_free_name(
      dir, names, [](std::filesystem::path path) -> IoResult<PrivateTempFile> {
        UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!fd) return std::unexpected(IoError::last());
        return PrivateTempFile(std::move(fd), std::move(path));
      });
}

IoResult<PrivateTempFile> create_private_temp_file_at(int dir_fd, const TempNameSource& names) {
  return fs_detail::first_free_name(
      {}, names, [dir_fd](std::filesystem::path name) -> IoResult<PrivateTempFile> {
        UniqueFd fd(::openat(dir_fd, name.c_str(),
                             O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd) return std::unexpected(IoError::last());
        return PrivateTempFile(std::move(fd), std::move(name), dir_fd);
      });
}

PrivateTempFolder& PrivateTempFolder::operator=(PrivateTempFolder&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

IoResult<void> PrivateTempFolder::persist(const std::filesystem::path& target) {
  if (auto renamed = rename_replace(path_, target); !renamed) return renamed;
  path_.clear();
  return {};
}

void PrivateTempFolder::remove() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  path_.clear();
}

IoResult<PrivateTempFolder> create_temp_folder(const std::filesystem::path& dir,
                                               const TempNameSource& names) {
  return fs_detail::first_free_name(dir, names,
                                    [](std::filesystem::path path) -> IoResult<PrivateTempFolder> {
                                      if (::mkdir(path.c_str(), 0700) != 0)
                                        return std::unexpected(IoError::last());
                                      return PrivateTempFolder(std::move(path));
                                    });
}

IoResult<std::filesystem::path> system_temp_folder() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  return dir;
}

IoResult<TempFile> create_temp_file(const std::filesystem::path& dir, std::string_view prefix) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::string name = fs_detail::random_name(prefix);
    auto path = dir / name;
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd) return TempFile{std::move(fd), std::move(path)};
    if (errno != EEXIST) return std::unexpected(IoError::last());
  }
  return std::unexpected(IoError::from_errno(EEXIST));
}

bool is_temp_file_name(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) return false;
  return std::ranges::all_of(name.substr(prefix.size()), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

void TempFileGuard::remove() {
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

IoResult<void> rename_no_replace(const std::filesystem::path& from,
                                 const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(IoError::last());
  // The file system cannot rename without replacing: link refuses an
  // existing target, then the old name goes.
  if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(IoError::last());
  ::unlink(from.c_str());
  return {};
}

IoResult<void> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(IoError::last());
  return {};
}

namespace fs_detail {
// The names of a path in order, the root "/" first, empty names left out.
std::vector<std::filesystem::path> names_of(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> out;
  for (const auto& name : path) {
    if (!name.empty()) out.push_back(name);
  }
  return out;
}
}  // namespace fs_detail

bool is_same_or_below(const std::filesystem::path& path, const std::filesystem::path& folder) {
  using namespace fs_detail;
  const auto inner = names_of(path);
  const auto outer = names_of(folder);
  return outer.size() <= inner.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

IoResult<std::filesystem::path> canonicalize(const std::filesystem::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::unexpected(IoError::last());
  std::filesystem::path out(resolved);
  std::free(resolved);
  return out;
}

IoResult<std::uint64_t> free_space(const std::filesystem::path& path) {
  struct statvfs st{};
  if (::statvfs(path.c_str(), &st) != 0) return std::unexpected(IoError::last());
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

}  // namespace qm
