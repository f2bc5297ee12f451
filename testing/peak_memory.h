// The peak resident memory a piece of work adds to a test's process, read
// from /proc/self/status after the high-water mark (VmHWM) is reset to what
// the process holds when the work starts. Each test runs in a process of its
// own, so nothing else runs beside the work.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

namespace qm::testing {

// What the allocator keeps resident of memory freed during the work: under
// AddressSanitizer, its quarantine of freed blocks (256 MiB); nothing with
// the ordinary allocator, which reuses them. A bound on the growth adds it.
extern const long kFreedMemoryHeldKib;
// Whether this is the AddressSanitizer build (unoptimised: a test may size
// its work down).
extern const bool kSanitizedBuild;

// The peak resident memory, in KiB, that `work` adds; none where this system
// cannot reset the peak (the work runs all the same).
std::optional<long> peak_memory_growth_kib(const std::function<void()>& work);

// The same for a stretch of a test rather than one call: the peak is reset
// when the measure begins.
class PeakMemory {
 public:
  PeakMemory();
  // The growth of the peak over the resident size at the start, in MiB; 0
  // where this system cannot reset the peak.
  double growth_mib() const;
  // Seconds since the measure began.
  double seconds() const;

 private:
  std::optional<long> start_kib_;
  std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
};

}  // namespace qm::testing
