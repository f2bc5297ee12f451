// Test support for the blocklist and the link policy: fixture key lists made
// by the project's own script (scripts/blocklist.py), and keys computed by the
// system's sha256sum as an outside check of both the script and the program.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/test_support.h"

namespace qm::link_open::testing {

using qm::testing::ProgramRun;
using qm::testing::run_program;
using qm::testing::source_dir;

// scripts/blocklist.py with `args`, run by Debian's Python, which has ICU's
// binding (python3-icu) for international names.
inline ProgramRun run_blocklist_script(std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/python3", source_dir() + "/scripts/blocklist.py"});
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
