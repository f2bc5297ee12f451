// Names of temporary files as platform/owned_temp.h makes them, for the
// tests of the writers that sweep their own: one a process of this
// computer that has ended left, and one of another computer.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "platform/owned_temp.h"

namespace qm::testing {

// The id of a process that has ended.
inline long ended_process_id() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// This computer's part of a name under `prefix`.
inline std::string machine_part(std::string_view prefix) {
  return owned_temp::name(prefix).substr(prefix.size(), 8);
}

// A name under `prefix` that an ended process of this computer left.
inline std::string stale_temp_name(std::string_view prefix) {
  return std::string(prefix) + machine_part(prefix) + "-" + std::to_string(ended_process_id()) +
         "-77-abcDEF";
}

// A name under `prefix` of another computer's process.
inline std::string foreign_temp_name(std::string_view prefix) {
  const std::string here = machine_part(prefix);
  return std::string(prefix) + (here == "00000000" ? "11111111" : "00000000") + "-" +
         std::to_string(ended_process_id()) + "-77-abcDEF";
}

}  // namespace qm::testing
