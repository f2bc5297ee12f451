/*
 * Labels stored files with their SHA-256 and opens them for reading by key. digest prefers the
 * label and otherwise hashes the file and passes the result to label, so the cost is normally paid
 * once where attributes are supported. open walks from the root folder to the key's place and
 * hands back a descriptor together with the size seen at that moment.
 */
#include "host/host_objects.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "backup/transport/folder_files.h"
#include "platform/hex.h"

namespace qm::host_objects {

IoResult<void> label(int fd, const Sha256Digest& digest) {
  const std::string hex = to_hex(digest);
  if (::fsetxattr(fd, kDigestAttribute, hex.data(), hex.size(), 0) != 0 && errno != ENOTSUP) {
    return std::unexpected(IoError::last());
  }
  return {};
}

IoResult<std::string> digest(int fd) {
  char stored[64];
  // Only a label of exactly 64 bytes counts. A shorter one gives another length and a longer one
  // fails with ERANGE, and both fall through to hashing.
  if (::fgetxattr(fd, kDigestAttribute, stored, sizeof stored) == 64) {
    return std::string(stored, sizeof stored);
  }
  Sha256 hash;
  std::vector<std::uint8_t> buffer(65'536);
  for (off_t at = 0;;) {
    // pread takes its own offset, so the descriptor's file position is left where the caller had
    // it.
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(IoError::last());
    if (n == 0) break;
    hash.update(std::span(buffer).first(static_cast<std::size_t>(n)));
    at += n;
  }
  const Sha256Digest computed = hash.finish();
  (void)label(fd, computed);  // best effort: the next look reads it back
  return to_hex(computed);
}

IoResult<OpenObject> open(const std::filesystem::path& root, const ObjectKey& key) {
  auto root_fd = filesystem::open_root(root);
  if (!root_fd) return std::unexpected(std::move(root_fd.error()));
  auto place = filesystem::locate(root_fd->get(), key);
  if (!place) {
    // ELOOP means a link stood in the way, which is reported as plain absence.
    const int code = place.error().code == ELOOP ? ENOENT : place.error().code;
    return std::unexpected(IoError::from_errno(code));
  }
  // O_NOFOLLOW refuses a link as the last component, and O_NONBLOCK keeps a FIFO at the key from
  // blocking the open until a writer appears; the regular-file test below then rejects it.
  UniqueFd fd(::openat(place->folder.get(), place->name.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    const int code = errno == ELOOP ? ENOENT : errno;
    return std::unexpected(IoError::from_errno(code));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::last());
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::from_errno(ENOENT));
  return OpenObject{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace qm::host_objects
