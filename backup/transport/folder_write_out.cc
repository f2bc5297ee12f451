/*
 * Pushes a file to the disk in whole stretches while it is still being written. WriteOut::write
 * appends up to the next stretch boundary, then stretch_done starts that stretch and waits for the
 * one before it, through the DiskWrites it was given. SystemDisk answers with sync_file_range. A
 * flush must follow the last write, as the newest whole stretch and any partial one after it have
 * not been waited for.
 */
#include "backup/transport/folder_write_out.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace qm::filesystem {
namespace folder_write_out_detail {

// sync_file_range, retried when interrupted; errno on failure.
int sync_range(int fd, std::uint64_t from, std::uint64_t length, unsigned flags) {
  for (;;) {
    if (::sync_file_range(fd, static_cast<off64_t>(from), static_cast<off64_t>(length), flags) ==
        0) {
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

bool has_no_ranges(int error) { return error == EINVAL || error == ENOSYS; }

class SystemDisk final : public DiskWrites {
 public:
  IoResult<void> start(int fd, std::uint64_t from, std::uint64_t length) override {
    const int error = sync_range(fd, from, length, SYNC_FILE_RANGE_WRITE);
    // Without ranges the wait writes out on its own.
    if (error == 0 || has_no_ranges(error)) return {};
    return std::unexpected(IoError::from_errno(error));
  }

  IoResult<void> wait(int fd, std::uint64_t from, std::uint64_t length) override {
    const int error = sync_range(
        fd, from, length,
        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    if (error == 0) return {};
    if (!has_no_ranges(error)) return std::unexpected(IoError::from_errno(error));
    // fdatasync takes no range: it waits for the whole file's data, so the bytes asked for are
    // covered along with newer ones.
    if (::fdatasync(fd) != 0) return std::unexpected(IoError::last());
    return {};
  }

  IoResult<void> flush(int fd) override { return fsync_fd(fd); }
};

}  // namespace folder_write_out_detail

DiskWrites& system_disk() {
  static folder_write_out_detail::SystemDisk disk;
  return disk;
}

IoResult<void> WriteOut::write(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // Never past the end of the stretch being filled, so that no more than
    // the bound waits for the disk at any time.
    const std::uint64_t to_boundary = kStretch - written_ % kStretch;
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), to_boundary));
    const std::string_view piece(reinterpret_cast<const char*>(bytes.data()), take);
    if (auto put = write_all(fd_, piece); !put) return put;
    written_ += take;
    bytes = bytes.subspan(take);
    // A piece ends at the boundary at the latest, so written_ cannot jump over a multiple of
    // kStretch.
    if (written_ % kStretch == 0) {
      if (auto out = stretch_done(); !out) return out;
    }
  }
  return {};
}

IoResult<void> WriteOut::stretch_done() {
  // With written_ at 6291456, begins is 4194304: the third stretch is started and the second, from
  // 2097152, is waited for.
  const std::uint64_t begins = written_ - kStretch;
  if (auto started = disk_.start(fd_, begins, kStretch); !started) return started;
  // The first stretch has none before it, and the unsigned subtraction below would wrap.
  if (begins == 0) return {};
  return disk_.wait(fd_, begins - kStretch, kStretch);
}

}  // namespace qm::filesystem
