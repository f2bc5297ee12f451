// Two sides of a benchmark, the program and its floor, timed alternately in
// one run: every round times one call of each, the order turning from round
// to round, and the summary is the median and the 95th percentile of every
// call with their ratios (never the best of several).
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace qm::bench {

struct Calls {
  std::vector<double> seconds;

  // The q-quantile (0 < q <= 1) by nearest rank; 0 without calls.
  double quantile(double q) const {
    if (seconds.empty()) return 0;
    std::vector<double> sorted = seconds;
    std::ranges::sort(sorted);
    const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
  }
};

struct Alternated {
  Calls program;
  Calls floor;
};

// `rounds` rounds of one timed call of each side; `between`, when given, runs
// untimed after every call (to put back what the call changed).
inline Alternated alternate(int rounds, const std::function<void()>& program,
                            const std::function<void()>& floor,
                            const std::function<void()>& between = {}) {
  Alternated out;
  const auto timed = [&](const std::function<void()>& call, Calls& into) {
    const auto t0 = std::chrono::steady_clock::now();
    call();
    into.seconds.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (between) between();
  };
  for (int round = 0; round < rounds; ++round) {
    if (round % 2 == 0) {
      timed(program, out.program);
      timed(floor, out.floor);
    } else {
      timed(floor, out.floor);
      timed(program, out.program);
    }
  }
  return out;
}

// One line: the program's and the floor's median and p95, and their ratios
// against `goal` (the most the median ratio may be).
inline void print_alternated(const std::string& what, const Alternated& sides, double goal) {
  const double p50 = sides.program.quantile(0.5), f50 = sides.floor.quantile(0.5);
  const double p95 = sides.program.quantile(0.95), f95 = sides.floor.quantile(0.95);
  std::printf("%-22s program p50 %9.4f s p95 %9.4f s | floor p50 %9.4f s p95 %9.4f s | "
              "x p50 %5.2f x p95 %5.2f (goal %.1f, %zu calls each)\n",
              what.c_str(), p50, p95, f50, f95, p50 / f50, p95 / f95, goal,
              sides.program.seconds.size());
}

}  // namespace qm::bench
