/*
 * Reads an iCalendar file into memory, or answers one of a few errors, each with a fixed word. The
 * path is opened once and the checks after that work on the descriptor: type and size first, then
 * a short head that must begin like a calendar, and only then the whole file from its start. The
 * measured size shapes the buffers, but the limit is applied again to the bytes really read, since
 * the file can change in between.
 */
#include "svc-file/calendar_import.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

#include "platform/fs.h"
#include "platform/text.h"
#include "svc-file/blob_store_import.h"

namespace qm {
namespace calendar_import_detail {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kCalendarMarker = "BEGIN:VCALENDAR";

// Indexed by the error, in the order of its declaration.
constexpr std::string_view kWords[] = {
    "symlink_rejected", "not_found",      "not_regular_file", "empty_file",
    "file_too_large",   "not_a_calendar", "io_error",
};
// Ties the table's length to Io as the last error, so an error added before it without a word
// fails to compile. The order of the words is not checked.
static_assert(std::size(kWords) == static_cast<std::size_t>(IcsReadError::Io) + 1);

IcsReadError open_failure(ImportFileErrorKind kind) {
  switch (kind) {
    case ImportFileErrorKind::SymlinkRejected:
      return IcsReadError::SymlinkRejected;
    case ImportFileErrorKind::NotFound:
      return IcsReadError::NotFound;
    case ImportFileErrorKind::NotRegularFile:
      return IcsReadError::NotRegularFile;
    default:
      return IcsReadError::Io;
  }
}

bool is_ascii_white_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Reads into `buffer` from the current position until it is full or the
// file ends; answers the number of bytes read.
std::expected<std::size_t, IcsReadError> fill(int fd, std::string& buffer, std::size_t filled) {
  while (filled < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IcsReadError::Io);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  // The count includes what was there on entry: 100 bytes before and 50 read answer 150.
  // read_whole therefore assigns it and does not add.
  return filled;
}

std::expected<std::string, IcsReadError> read_head(int fd, std::uint64_t size) {
  std::string head(std::min<std::uint64_t>(size, calendar_import::kSniffBytes), '\0');
  auto filled = fill(fd, head, 0);
  if (!filled) return std::unexpected(filled.error());
  head.resize(*filled);
  return head;
}

// The whole file from its start, in a buffer sized by `size`. Reading goes
// one byte past the limit, so a file that grew beyond it since it was
// measured is seen and refused.
std::expected<std::string, IcsReadError> read_whole(int fd, std::uint64_t size) {
  constexpr std::uint64_t kBound = calendar_import::kMaxIcsBytes + 1;
  // Reading the head has moved the position, and without going back the result would lack its
  // beginning.
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::unexpected(IcsReadError::Io);
  // The spare byte tells an unchanged file from a grown one: 100 bytes leave a buffer of 101
  // unfilled and end the loop, while a filled buffer means more may follow and is doubled to 202,
  // up to the bound.
  std::string bytes(std::min(size + 1, kBound), '\0');
  std::size_t filled = 0;
  for (;;) {
    auto n = fill(fd, bytes, filled);
    if (!n) return std::unexpected(n.error());
    filled = *n;
    if (filled < bytes.size() || bytes.size() == kBound) break;
    bytes.resize(std::min<std::uint64_t>(bytes.size() * 2, kBound));  // it grew
  }
  if (filled > calendar_import::kMaxIcsBytes) return std::unexpected(IcsReadError::FileTooLarge);
  bytes.resize(filled);
  return bytes;
}

}  // namespace calendar_import_detail

std::string_view ics_read_error_word(IcsReadError error) {
  using namespace calendar_import_detail;
  const auto i = static_cast<std::size_t>(error);
  return i < std::size(kWords) ? kWords[i] : kWords[static_cast<std::size_t>(IcsReadError::Io)];
}

namespace calendar_import {

bool starts_like_calendar(std::string_view head) {
  using namespace calendar_import_detail;
  // The mark can only stand at the very start, so it is removed before the white space.
  if (head.starts_with(kByteOrderMark)) head.remove_prefix(kByteOrderMark.size());
  while (!head.empty() && is_ascii_white_space(head.front())) head.remove_prefix(1);
  return equals_ascii_ci(head.substr(0, kCalendarMarker.size()), kCalendarMarker);
}

std::expected<std::string, IcsReadError> read_ics_file(const std::filesystem::path& path) {
  using namespace calendar_import_detail;
  auto fd = blob_store::open_import_file(path);
  if (!fd) return std::unexpected(open_failure(fd.error().kind));
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(IcsReadError::Io);
  if (!S_ISREG(st.st_mode)) return std::unexpected(IcsReadError::NotRegularFile);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size == 0) return std::unexpected(IcsReadError::EmptyFile);
  if (size > kMaxIcsBytes) return std::unexpected(IcsReadError::FileTooLarge);

  auto head = read_head(fd->get(), size);
  if (!head) return std::unexpected(head.error());
  if (!starts_like_calendar(*head)) return std::unexpected(IcsReadError::NotACalendar);
  return read_whole(fd->get(), size);
}

}  // namespace calendar_import
}  // namespace qm
