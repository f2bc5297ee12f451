// An object's file written out to the disk as it is written, so that
// little of it is left for the flush before the write is answered.
//
// Left to the kernel, a file received faster than its disk writes sits in
// the page cache, and the flush at its end waits for all of it: at 2 MB/s a
// 40 MiB object takes 21 s to flush, longer than a paired client waits for
// a byte of the answer. Written out in stretches, the bytes that wait for
// the disk stay within kUnflushedBound, so the final flush takes at most
// the disk's time for those, and a slow disk slows the writing instead.
#pragma once

#include <cstdint>
#include <span>

#include "platform/fs.h"

namespace qm::filesystem {

// How a file's bytes reach its disk: the system's calls (system_disk), or a
// test's slowed disk standing in for them.
class DiskWrites {
 public:
  virtual ~DiskWrites() = default;
  // Starts writing the bytes [from, from + length) of `fd` out to the disk,
  // without waiting for them.
  virtual IoResult<void> start(int fd, std::uint64_t from, std::uint64_t length) = 0;
  // Returns once the bytes [from, from + length) are on the disk, starting
  // those not yet started.
  virtual IoResult<void> wait(int fd, std::uint64_t from, std::uint64_t length) = 0;
  // The whole file, with what finds its bytes, on the disk (fsync).
  virtual IoResult<void> flush(int fd) = 0;
};

// The system's: sync_file_range to start a stretch (SYNC_FILE_RANGE_WRITE)
// and to wait for it (WAIT_BEFORE | WRITE | WAIT_AFTER), fsync to flush. A
// file system that has no sync_file_range (EINVAL, ENOSYS) is waited for
// with fdatasync instead. Holds no state.
DiskWrites& system_disk();

// Writes a file from its first byte on, in order, keeping the bytes
// written and not known to be on the disk within kUnflushedBound: each
// stretch of kStretch bytes is started out once it is whole, and the
// stretch before it waited for before another byte is written.
class WriteOut {
 public:
  static constexpr std::uint64_t kStretch = 2'097'152;
  // The stretch being waited for and the one started after it.
  static constexpr std::uint64_t kUnflushedBound = 2 * kStretch;

  // `fd` (borrowed, empty) and `disk` must outlive the value.
  WriteOut(int fd, DiskWrites& disk) : fd_(fd), disk_(disk) {}

  // Writes the bytes at the end of the file, retrying short writes, and
  // writes out each stretch they finish.
  IoResult<void> write(std::span<const std::uint8_t> bytes);
  // Everything written on the disk (DiskWrites::flush).
  IoResult<void> flush() { return disk_.flush(fd_); }

  // The bytes written to the file so far.
  std::uint64_t written() const { return written_; }

 private:
  // The stretch ending at written_ is whole: start it, wait for the one
  // before.
  IoResult<void> stretch_done();

  int fd_;
  DiskWrites& disk_;
  std::uint64_t written_ = 0;
};

}  // namespace qm::filesystem
