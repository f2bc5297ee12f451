#include "bench/linear_ladder.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>

#include "bench/allocation_peak.h"

namespace qm::bench::linear {

namespace linear_ladder_detail {

// The processor time this thread has used, in microseconds. A reader's cost
// is the work it does: on a machine with more runnable threads than
// processors, wall time would add whatever others ran while it waited, the
// more the longer a call, and so grow faster than the work.
double thread_micros() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

// The q-quantile (0 < q <= 1) of `sorted` by nearest rank.
double quantile(const std::vector<double>& sorted, double q) {
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

// One size: a call untimed (the first touches of the input, the allocator's
// first growth, a reader's tables made once), then calls timed and measured
// one by one until both the repetitions and the time asked for are reached.
SizeTiming time_size(const LinearCase& row, const std::string& input, const Ladder& ladder) {
  row.read(input);
  std::vector<double> calls;
  std::vector<std::size_t> peaks;
  double spent_us = 0;
  while (static_cast<int>(calls.size()) < ladder.repetitions || spent_us < ladder.min_ms * 1000) {
    const AllocationPeak memory;
    const double start = thread_micros();
    row.read(input);
    calls.push_back(thread_micros() - start);
    peaks.push_back(memory.bytes());
    spent_us += calls.back();
    if (calls.size() >= 10'000) break;
  }
  std::sort(calls.begin(), calls.end());
  std::sort(peaks.begin(), peaks.end());
  return SizeTiming{input.size(), static_cast<int>(calls.size()), quantile(calls, 0.5),
                    quantile(calls, 0.95), peaks[(peaks.size() - 1) / 2]};
}

// The row's sizes one after the other, up to the first that would take too
// long, or until two steep doublings prove the row super-linear.
RowResult climb(const LinearCase& row, const Ladder& ladder) {
  RowResult result;
  for (const std::size_t size : sizes_of(ladder, row.cap)) {
    if (!result.sizes.empty()) {
      // The next size's calls, were they to cost four times these.
      const SizeTiming& last = result.sizes.back();
      const double projected_ms = 4 * last.median_us * ladder.repetitions / 1000;
      if (projected_ms > ladder.max_ms) {
        result.note = "stopped before " + std::to_string(size) + " bytes: too slow to measure";
        break;
      }
    }
    const std::string input = row.make(size);
    result.sizes.push_back(time_size(row, input, ladder));
    if (result.sizes.size() >= 2) {
      const SizeTiming& before = result.sizes[result.sizes.size() - 2];
      const SizeTiming& after = result.sizes.back();
      result.growth.push_back(after.median_us / std::max(before.median_us, 1e-3));
      result.memory_growth.push_back(memory_growth(before.peak_bytes, after.peak_bytes));
    }
    result.super_linear = two_steep_doublings(result.growth);
    result.memory_super_linear = two_steep_doublings(result.memory_growth);
    if (result.super_linear || result.memory_super_linear) {
      break;  // proven: the larger sizes would only take long, or too much memory
    }
  }
  return result;
}

}  // namespace linear_ladder_detail

std::vector<std::size_t> sizes_of(const Ladder& ladder, std::size_t cap) {
  std::vector<std::size_t> sizes;
  std::size_t size = std::min(ladder.top, cap);
  for (std::size_t i = 0; i < ladder.steps && size >= ladder.floor && size > 0; ++i) {
    sizes.push_back(size);
    size /= 2;
  }
  std::reverse(sizes.begin(), sizes.end());
  return sizes;
}

bool two_steep_doublings(const std::vector<double>& growth) {
  for (std::size_t i = 1; i < growth.size(); ++i) {
    if (growth[i - 1] >= kSuperLinearGrowth && growth[i] >= kSuperLinearGrowth) return true;
  }
  return false;
}

double memory_growth(std::size_t before, std::size_t after) {
  return static_cast<double>(std::max(after, kMemoryFloor)) /
         static_cast<double>(std::max(before, kMemoryFloor));
}

RowResult measure(const LinearCase& row, const Ladder& ladder) {
  count_allocations();
  try {
    return linear_ladder_detail::climb(row, ladder);
  } catch (const std::exception& e) {
    RowResult result;
    result.error = e.what();
    return result;
  }
}

}  // namespace qm::bench::linear
