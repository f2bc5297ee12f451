/*
 * Runs a program with its standard output on a pipe and turns the lines it writes there into timed
 * steps as they arrive. run_child reads the pipe to its end before it waits for the child, then
 * gives the end time to StepReader, which closes the last step with it. Both work from one steady
 * clock, read just before the spawn. A failed exit becomes an exception carrying the error log's
 * text.
 */
#include "bench/backup_bench_child.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace qm::bench {
namespace backup_bench_child_detail {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// A name in `env` replaces the inherited entry: with A set to 1, an inherited "A=0" is skipped and
// "A=1" is added.
std::vector<std::string> environment(const std::map<std::string, std::string>& env) {
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    const std::string var = *e;
    if (!env.contains(var.substr(0, var.find('=')))) vars.push_back(var);
  }
  for (const auto& [name, value] : env) vars.push_back(name + "=" + value);
  return vars;
}

// The result points into `strings`, which must outlive it and stay unchanged; the closing null
// marks the end of the list for the spawn.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The child's standard output, its lines timed as they arrive.
class StepReader {
 public:
  explicit StepReader(Clock::time_point start) : last_(start) {}

  void take(std::string_view bytes, Clock::time_point now) {
    for (const char c : bytes) {
      // A line can be split over several reads, so it gathers in line_ until its newline; text
      // without one is not parsed.
      if (c != '\n') {
        line_ += c;
        continue;
      }
      end_step(now);
      if (line_.starts_with("step ")) current_ = line_.substr(5);
      if (line_.starts_with("peak_kib ")) own_peak_kib_ = std::atol(line_.c_str() + 9);
      line_.clear();
    }
  }
  std::vector<std::pair<std::string, double>> finish(Clock::time_point now) {
    end_step(now);
    return std::move(steps_);
  }
  long own_peak_kib() const { return own_peak_kib_; }

 private:
  // The step under way (or the time after an other line) ends now.
  void end_step(Clock::time_point now) {
    const double seconds = std::chrono::duration<double>(now - last_).count();
    // An empty current_ means no step is under way, so time after a "peak_kib" line is dropped.
    // With "step a" at 2 s, "step b" at 5 s and the end at 9 s, the steps are start 2, a 3 and b
    // 4.
    if (!current_.empty()) steps_.emplace_back(current_, seconds);
    current_.clear();
    last_ = now;
  }

  Clock::time_point last_;
  std::string current_ = "start";
  std::string line_;
  std::vector<std::pair<std::string, double>> steps_;
  long own_peak_kib_ = -1;
};

}  // namespace backup_bench_child_detail

using namespace backup_bench_child_detail;

ChildRun run_child(const std::vector<std::string>& argv,
                   const std::map<std::string, std::string>& env,
                   const std::filesystem::path& error_log) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) fail("cannot make a pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, error_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> args = argv;
  std::vector<std::string> vars = environment(env);
  const auto start = Clock::now();
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, args[0].c_str(), &actions, nullptr,
                                     pointers(args).data(), pointers(vars).data());
  // This process must close its own write end too, or the read loop below would never see the end
  // of the output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    fail("cannot start " + argv[0]);
  }
  StepReader reader(start);
  char buffer[4096];
  for (;;) {
    // Emptying the pipe before wait4 matters: a child blocked on a full pipe would never exit.
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    reader.take(std::string_view(buffer, static_cast<std::size_t>(n)), Clock::now());
  }
  ::close(out[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const auto end = Clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::ifstream log(error_log);
    std::stringstream text;
    text << log.rdbuf();
    fail(argv[0] + " " + (argv.size() > 1 ? argv[1] : "") + " failed: " + text.str());
  }
  auto steps = reader.finish(end);
  return {std::chrono::duration<double>(end - start).count(), usage.ru_maxrss,
          reader.own_peak_kib(), std::move(steps)};
}

}  // namespace qm::bench
