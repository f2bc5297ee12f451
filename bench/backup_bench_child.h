// One measured child process of the backup benchmark: its wall time from
// the spawn to its end, its peak resident set (wait4's ru_maxrss, which
// counts the child's own pages only: it is a fresh program, not a fork
// carrying this one's), and the moments its steps began.
//
// A child announces a step by writing "step <name>" on a line of its own on
// standard output, as the engine driver does; a step lasts until the next
// line, or the child's end. Standard error goes to a file, read back when
// the child fails.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qm::bench {

struct ChildRun {
  double seconds = 0;
  long peak_kib = 0;
  // Each step the child announced and how long it lasted, in order; the
  // time before the first announcement is "start".
  std::vector<std::pair<std::string, double>> steps;
};

// Runs `argv` with this process's environment, `env` set on top of it, and
// waits for it; throws std::runtime_error with its standard error (kept in
// `error_log`) when it fails.
ChildRun run_child(const std::vector<std::string>& argv,
                   const std::map<std::string, std::string>& env,
                   const std::filesystem::path& error_log);

}  // namespace qm::bench
