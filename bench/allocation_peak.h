// The most memory a call holds at once: every block the process allocates,
// through malloc and its kin from whatever asks (operator new, ICU, exiv2,
// SQLite, the C library itself), is counted by its size while it lives, and
// a measure gives the peak of those live bytes over what lived when it began.
// Memory the allocator keeps for reuse, or pages the system has not yet
// handed over, do not count: the figure is what the call asked for, the
// same from one run and one machine to the next.
//
// In the benchmark program only: its object file replaces the C library's
// malloc, free and their kin with counting ones that hand the work on to
// the C library's own; in the AddressSanitizer build, where the sanitizer
// owns malloc, the sanitizer's allocation hooks count instead.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qm::bench {

// Turns the count on where it needs hooks; at once and before any measure.
void count_allocations();

// Whether a block the C library allocates for itself (strdup's) shows in a
// measure: the figures stand on it.
bool library_allocations_counted();

// One measure at a time: each begins by resetting the one peak.
class AllocationPeak {
 public:
  // Resets the peak to the bytes living now.
  AllocationPeak();
  // The peak of the live bytes since the measure began, over those at its
  // start; 0 when the work freed more than it allocated.
  std::size_t bytes() const;

 private:
  std::int64_t start_ = 0;
};

}  // namespace qm::bench
