// The slowed disk of test builds: a put that takes a fault rule with
// "disk_bytes_per_second" (host_fault_plan.h) writes its file through it.
// It does what the system's disk does (filesystem::system_disk), then
// holds each call as long as a disk writing out at that rate would, the
// bytes going out one stretch after another in the background from the
// moment they are started, and a flush writing out whatever was never
// started. It notes what moved: the bytes written out, the most of them
// written and not yet on the disk at any call (which, since a writer calls
// it before writing past the bytes it waits for, is the most at any time),
// and those the final flush found; `report` is the log line the put leaves.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>

#include "backup/transport/folder_write_out.h"

namespace qm {

class SlowDisk final : public filesystem::DiskWrites {
 public:
  struct Seen {
    std::uint64_t written_out = 0;
    std::uint64_t most_unflushed = 0;
    std::uint64_t last_flush = 0;
  };

  explicit SlowDisk(std::uint64_t bytes_per_second) : rate_(bytes_per_second) {}

  IoResult<void> start(int fd, std::uint64_t from, std::uint64_t length) override;
  IoResult<void> wait(int fd, std::uint64_t from, std::uint64_t length) override;
  IoResult<void> flush(int fd) override;

  const Seen& seen() const { return seen_; }
  // "slowed disk: {written_out} bytes written out, at most {most_unflushed}
  // unflushed, {last_flush} at the last flush"
  std::string report() const;

 private:
  using Time = std::chrono::steady_clock::time_point;
  // The file's size now, noting how much of it is not on the disk.
  IoResult<std::uint64_t> note(int fd);
  // Queues the bytes from started_ to `end` behind those queued before.
  void queue(std::uint64_t end);
  // Returns once the queued bytes up to `end` are out.
  void wait_for(std::uint64_t end);

  std::uint64_t rate_;
  std::uint64_t started_ = 0;  // bytes queued for the disk
  std::uint64_t on_disk_ = 0;  // bytes waited for
  Time busy_until_{};
  std::deque<std::pair<std::uint64_t, Time>> queued_;  // a stretch's end, when it is out
  Seen seen_;
};

}  // namespace qm
