// Test support for the blocklist and the link policy: fixture key lists made
// by the project's own script (scripts/blocklist.py), and keys computed by the
// system's sha256sum as an outside check of both the script and the program.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/test_support.h"

extern char** environ;

namespace qm::link_open::testing {

struct ProgramRun {
  int status = -1;  // the exit status; -1 when it did not exit normally
  std::string out;  // what it wrote on standard output
};

// Runs `argv` (no shell) with this process's environment and waits for it;
// its standard error passes through to the test's.
inline ProgramRun run_program(const std::vector<std::string>& argv) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  ProgramRun run;
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) run.out.append(buffer, n);
  close(out[0]);
  if (spawned != 0) return run;
  int wait_status = 0;
  if (waitpid(pid, &wait_status, 0) == pid && WIFEXITED(wait_status)) {
    run.status = WEXITSTATUS(wait_status);
  }
  return run;
}

inline std::string source_dir() {
  const char* dir = std::getenv("QM_SOURCE_DIR");
  return dir ? dir : ".";
}

// scripts/blocklist.py with `args`.
inline ProgramRun run_blocklist_script(std::vector<std::string> args) {
  args.insert(args.begin(), {"python3", source_dir() + "/scripts/blocklist.py"});
  return run_program(args);
}

// The key list the script makes from `lines` (host names or keys).
inline std::string script_key_list(const std::vector<std::string>& lines) {
  qm::testing::TempDir dir;
  std::string input;
  for (const std::string& line : lines) input += line + "\n";
  qm::testing::write_text(dir / "hosts.txt", input);
  const ProgramRun run = run_blocklist_script({"merge", (dir / "hosts.txt").string()});
  return run.status == 0 ? run.out : "script failed";
}

// `printf %s HOST | sha256sum | cut -c1-12`, the host passed as an argument.
inline std::string sha256sum_key(std::string_view host) {
  ProgramRun run = run_program(
      {"sh", "-c", "printf %s \"$1\" | sha256sum | cut -c1-12", "sh", std::string(host)});
  if (run.out.ends_with('\n')) run.out.pop_back();
  return run.out;
}

}  // namespace qm::link_open::testing
