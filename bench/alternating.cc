/*
 * Times several sides of a benchmark in turn and prints how the program compares with its floor. A
 * run first warms each side, then goes through the rounds, and each timed call adds one figure to
 * its side's list. The quantiles are worked out from that list whenever they are asked for, so the
 * printing functions belong after the run.
 */
#include "bench/alternating.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string_view>

namespace qm::bench {

double Side::quantile(double q) const {
  if (micros_.empty()) return 0;
  // Sorts a copy, as the calls are kept in the order they ran.
  std::vector<double> sorted = micros_;
  std::sort(sorted.begin(), sorted.end());
  // For 20 calls and q = 0.95 the rank is 19, so index 18 is returned. The clamp keeps rounding
  // from leaving the list.
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

void Side::warm() {
  call_();
  if (after_) after_();
}

void Side::time_one() {
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  call_();
  // Read before the result is stored and the clean-up runs, so neither is in the time.
  const auto t1 = Clock::now();
  micros_.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  if (after_) after_();
}

Side& Alternation::side(std::string name, std::function<void()> call, std::function<void()> after) {
  // A deque does not move its elements when it grows at the end, so references handed out earlier
  // stay valid.
  return sides_.emplace_back(std::move(name), std::move(call), std::move(after));
}

void Alternation::run(const Rounds& rounds) {
  for (Side& side : sides_) {
    for (int i = 0; i < rounds.warmup; ++i) side.warm();
  }
  const std::size_t n = sides_.size();
  for (int r = 0; r < rounds.rounds; ++r) {
    for (std::size_t k = 0; k < n; ++k) {
      // The starting side shifts by one each round: three sides run as 0 1 2, then 1 2 0, then 2 0
      // 1.
      Side& side = sides_[(k + static_cast<std::size_t>(r)) % n];
      for (int c = 0; c < rounds.calls; ++c) side.time_one();
    }
  }
}

int rounds_option(int argc, char** argv, int fallback) {
  int rounds = fallback;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!arg.starts_with("--rounds="))
      throw std::runtime_error("unknown argument " + std::string(arg));
    // Nine is the length of "--rounds="; if the option is repeated the last one counts.
    rounds = std::stoi(std::string(arg.substr(9)));
  }
  return rounds;
}

std::string format_micros(double us) {
  char text[32];
  if (us >= 10'000) {
    std::snprintf(text, sizeof text, "%.1f ms", us / 1000);
  } else if (us >= 1000) {
    std::snprintf(text, sizeof text, "%.2f ms", us / 1000);
  } else {
    std::snprintf(text, sizeof text, "%.0f us", us);
  }
  return text;
}

void print_header() {
  std::printf("%-34s %10s %10s %10s %10s %7s %7s  %s\n", "call", "prog p50", "prog p95",
              "floor p50", "floor p95", "x p50", "x p95", "goal (p50; p95 <= 3)");
}

void print_ratio(const std::string& what, const Side& program, const Side& floor, double goal) {
  // A floor median of zero gives a ratio of 0 instead of a division by zero.
  const double x50 = floor.p50() > 0 ? program.p50() / floor.p50() : 0;
  const double x95 = floor.p95() > 0 ? program.p95() / floor.p95() : 0;
  std::string verdict = "-";
  if (goal > 0) {
    char text[64];
    std::snprintf(text, sizeof text, "<= %.1f: %s", goal,
                  x50 <= goal && x95 <= 3.0 ? "met" : "NOT met");
    verdict = text;
  }
  std::printf("%-34s %10s %10s %10s %10s %7.2f %7.2f  %s\n", what.c_str(),
              format_micros(program.p50()).c_str(), format_micros(program.p95()).c_str(),
              format_micros(floor.p50()).c_str(), format_micros(floor.p95()).c_str(), x50, x95,
              verdict.c_str());
  std::printf("%-34s   (%zu calls; floor: %s, %zu calls)\n", "", program.micros().size(),
              floor.name().c_str(), floor.micros().size());
  std::fflush(stdout);
}

}  // namespace qm::bench
