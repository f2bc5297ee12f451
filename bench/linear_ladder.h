// Measuring one row of the linearity benchmark: its input at doubling sizes
// up to a top, each size read many times, every call timed on its own (the
// processor time of the thread that reads) and its memory measured (the
// most bytes it held allocated at once, allocation_peak.h); the growth from
// one size to the next is the ratio of their medians. A reader whose cost
// grows linearly shows about 2 at every doubling, a quadratic one 4; a row
// is super-linear when two doublings in a row each cost 3 times or more
// (noise does not repeat, a quadratic does), in time or in memory.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "bench/linear_cases.h"

namespace qm::bench::linear {

inline constexpr double kSuperLinearGrowth = 3.0;
// Memory below this counts as this much when growths are taken: a call that
// holds less at these sizes holds a reader's fixed tables and the
// allocator's rounding, whose steps are no growth in the input.
inline constexpr std::size_t kMemoryFloor = 64 * 1024;

struct Ladder {
  std::size_t top = 0;    // the largest size
  std::size_t steps = 0;  // how many sizes, each half the next
  std::size_t floor = 0;  // no size below this (fewer steps then)
  int repetitions = 5;    // timed calls at each size, at least
  double min_ms = 20;     // and at least this much time spent on them
  double max_ms = 30000;  // no size is measured whose calls would pass this
};

// The sizes of `ladder` for a row of cap `cap`: the top (at most the cap)
// and each half of it, smallest first.
std::vector<std::size_t> sizes_of(const Ladder& ladder, std::size_t cap);

struct SizeTiming {
  std::size_t bytes = 0;  // of the input as made
  int calls = 0;
  double median_us = 0;
  double p95_us = 0;
  std::size_t peak_bytes = 0;  // the median call's most memory held at once
};

struct RowResult {
  std::vector<SizeTiming> sizes;
  std::vector<double> growth;         // median over median, one for each doubling
  std::vector<double> memory_growth;  // peak over peak (at least kMemoryFloor)
  bool super_linear = false;          // in time
  bool memory_super_linear = false;
  std::string note;   // why the ladder stopped early, if it did
  std::string error;  // why the row could not be measured: a failure too
};

// Whether two growths in a row reach kSuperLinearGrowth.
bool two_steep_doublings(const std::vector<double>& growth);

// The growth of memory from `before` to `after`, each at least kMemoryFloor.
double memory_growth(std::size_t before, std::size_t after);

// The row at each of its sizes; a row whose input cannot be made or read
// (an exception) is returned with its error.
RowResult measure(const LinearCase& row, const Ladder& ladder);

}  // namespace qm::bench::linear
