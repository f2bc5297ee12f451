#include "svc-file/import_source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/fs.h"
#include "svc-file/blob_store_import.h"

namespace qm::svc_file {
namespace import_source_detail {

constexpr std::size_t kReadChunk = 65'536;

ImportSourceError open_failure(ImportFileErrorKind kind) {
  switch (kind) {
    case ImportFileErrorKind::SymlinkRejected:
      return ImportSourceError::SymlinkRejected;
    case ImportFileErrorKind::NotFound:
      return ImportSourceError::NotFound;
    case ImportFileErrorKind::NotRegularFile:
      return ImportSourceError::NotRegularFile;
    default:
      return ImportSourceError::Io;
  }
}

// The size the open file states; only a regular file has one to trust.
std::expected<std::uint64_t, ImportSourceError> stated_size(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(ImportSourceError::Io);
  if (!S_ISREG(st.st_mode)) return std::unexpected(ImportSourceError::NotRegularFile);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size == 0) return std::unexpected(ImportSourceError::EmptyFile);
  if (size > kMaxImportSourceBytes) return std::unexpected(ImportSourceError::FileTooLarge);
  return size;
}

}  // namespace import_source_detail

std::expected<std::string, ImportSourceError> read_import_source(
    const std::filesystem::path& path) {
  using namespace import_source_detail;
  auto fd = blob_store::open_import_file(path);  // closed on every path as it goes
  if (!fd) return std::unexpected(open_failure(fd.error().kind));
  const auto size = stated_size(fd->get());
  if (!size) return std::unexpected(size.error());
  return read_checked_source(fd->get(), *size);
}

std::expected<std::string, ImportSourceError> read_checked_source(int fd,
                                                                  std::uint64_t stated_size) {
  using namespace import_source_detail;
  constexpr std::size_t kLimit = kMaxImportSourceBytes + 1;
  std::string content;
  content.reserve(std::min<std::uint64_t>(stated_size, kMaxImportSourceBytes));
  char chunk[kReadChunk];
  while (content.size() < kLimit) {
    const ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, kLimit - content.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ImportSourceError::Io);
    }
    if (n == 0) break;
    content.append(chunk, static_cast<std::size_t>(n));
  }
  if (content.size() > kMaxImportSourceBytes)
    return std::unexpected(ImportSourceError::FileTooLarge);
  return content;
}

}  // namespace qm::svc_file
