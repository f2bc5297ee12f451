// One measured child process of the backup benchmark: its wall time from
// the spawn to its end, its peak resident set, and the moments its steps
// began.
//
// wait4's ru_maxrss of a spawned child is at least this program's own peak
// at the spawn (Linux carries the peak of the memory the child started in,
// which posix_spawn shares with this one, across the exec), so a child that
// can say its own peak does: the engine driver's last line "peak_kib N" is
// its VmHWM. restic cannot, and is measured by ru_maxrss.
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
  long peak_kib = 0;       // ru_maxrss
  long own_peak_kib = -1;  // the child's "peak_kib N" line, if it wrote one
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
