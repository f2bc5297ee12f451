// Timing for the benchmarks: the program and its floor (and any other
// sides) run alternately, round after round, in one run, and every call is
// timed on its own. What a user gets is the spread of single calls on a
// machine doing other things, so nothing here keeps the best of several
// runs or averages a loop: the summary is the median and the 95th
// percentile of all calls, and the ratio of each to the floor's.
//
//   bench::Alternation run;
//   auto& program = run.side("insert_node", [&] { ...one call... });
//   auto& floor = run.side("bare insert", [&] { ...one call... });
//   run.run({.rounds = 20, .calls = 50, .warmup = 20});
//   bench::print_header();
//   bench::print_ratio("insert_node", program, floor, 2.0);
//
// Each round gives every side `calls` calls in a row, and the order of the
// sides turns from one round to the next, so that neither is always the one
// that runs right after the other has warmed or cooled the caches.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace qm::bench {

// The calls of one side, in microseconds, in the order they ran.
class Side {
 public:
  Side(std::string name, std::function<void()> call, std::function<void()> after)
      : name_(std::move(name)), call_(std::move(call)), after_(std::move(after)) {}

  const std::string& name() const { return name_; }
  const std::vector<double>& micros() const { return micros_; }
  // The q-quantile (0 < q <= 1) of the calls timed, by nearest rank; 0
  // before any.
  double quantile(double q) const;
  double p50() const { return quantile(0.50); }
  double p95() const { return quantile(0.95); }

  void warm();
  void time_one();  // one call, timed and kept, then `after` untimed

 private:
  std::string name_;
  std::function<void()> call_;
  std::function<void()> after_;
  std::vector<double> micros_;
};

struct Rounds {
  int rounds = 20;  // how often each side takes its turn
  int calls = 10;   // calls per side per round, each timed
  int warmup = 5;   // calls per side before the first round, not timed
};

class Alternation {
 public:
  // A side that makes one call each time `call` runs; `after`, when given,
  // runs after each call outside its timing (to undo what the call did, so
  // that the next starts afresh). The reference stays valid for the life of
  // the alternation.
  Side& side(std::string name, std::function<void()> call, std::function<void()> after = {});
  // Runs the rounds; may be called again to add more.
  void run(const Rounds& rounds);

 private:
  std::deque<Side> sides_;
};

// The N of a command line that may only hold --rounds=N; `fallback`
// without it. Throws std::runtime_error on any other argument.
int rounds_option(int argc, char** argv, int fallback);

// A time in microseconds, printed in a unit that suits it.
std::string format_micros(double us);

// The column heads of print_ratio's lines.
void print_header();
// One line: the median and p95 of `program` and of `floor`, their ratios,
// and the goal for the median ratio (0: none). The p95 ratio's goal is 3
// wherever the median has one.
void print_ratio(const std::string& what, const Side& program, const Side& floor, double goal);

}  // namespace qm::bench
