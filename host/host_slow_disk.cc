/*
 * Lets the system's disk do each call first, then keeps a timetable of when a slower disk would be
 * done. started_ and on_disk_ are offsets from the file's start that only grow, so one object
 * models one file written front to back. Nothing here locks, so calls must come one at a time.
 */
#include "host/host_slow_disk.h"

#include <sys/stat.h>

#include <algorithm>
#include <thread>

namespace qm {

IoResult<std::uint64_t> SlowDisk::note(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::last());
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The min keeps the unsigned difference at 0 when on_disk_ lies past the file's end.
  seen_.most_unflushed = std::max(seen_.most_unflushed, size - std::min(size, on_disk_));
  return size;
}

void SlowDisk::queue(std::uint64_t end) {
  if (end <= started_) return;
  const std::uint64_t bytes = end - started_;
  // 8,388,608 bytes at 2,000,000 a second take about 4.19 s, counted from the end of the queue or,
  // when the disk is idle, from now.
  const auto takes = std::chrono::nanoseconds(bytes * 1'000'000'000 / rate_);
  busy_until_ = std::max(busy_until_, std::chrono::steady_clock::now()) +
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(takes);
  queued_.emplace_back(end, busy_until_);
  seen_.written_out += bytes;
  started_ = end;
}

void SlowDisk::wait_for(std::uint64_t end) {
  while (!queued_.empty() && queued_.front().first <= end) {
    std::this_thread::sleep_until(queued_.front().second);
    queued_.pop_front();
  }
  // A wait for part of a stretch waits for the whole of it.
  if (!queued_.empty() && on_disk_ < end) {
    std::this_thread::sleep_until(queued_.front().second);
    queued_.pop_front();
  }
  on_disk_ = std::max(on_disk_, end);
}

IoResult<void> SlowDisk::start(int fd, std::uint64_t from, std::uint64_t length) {
  if (auto size = note(fd); !size) return std::unexpected(size.error());
  // A failure returns before queue, so the timetable holds only what the system's disk accepted.
  if (auto started = filesystem::system_disk().start(fd, from, length); !started) return started;
  queue(from + length);
  return {};
}

IoResult<void> SlowDisk::wait(int fd, std::uint64_t from, std::uint64_t length) {
  if (auto size = note(fd); !size) return std::unexpected(size.error());
  if (auto waited = filesystem::system_disk().wait(fd, from, length); !waited) return waited;
  // Adds nothing when start has already queued this range; otherwise the bytes join the queue
  // here.
  queue(from + length);
  wait_for(from + length);
  return {};
}

IoResult<void> SlowDisk::flush(int fd) {
  auto size = note(fd);
  if (!size) return std::unexpected(size.error());
  if (auto flushed = filesystem::system_disk().flush(fd); !flushed) return flushed;
  // Taken before wait_for raises on_disk_: a 40 MiB file with 24 MiB waited for counts 16 MiB,
  // including bytes started but not yet waited for.
  seen_.last_flush = *size - std::min(*size, on_disk_);
  queue(*size);
  wait_for(started_);
  return {};
}

std::string SlowDisk::report() const {
  return "slowed disk: " + std::to_string(seen_.written_out) + " bytes written out, at most " +
         std::to_string(seen_.most_unflushed) + " unflushed, " + std::to_string(seen_.last_flush) +
         " at the last flush";
}

}  // namespace qm
