// Names of temporary files as platform/owned_temp.h makes them, for the
// tests of the writers that sweep their own: one that a process of this
// computer that has ended left, and one of another computer's process.
#pragma once

#include <string>
#include <string_view>

#include "platform/owned_temp.h"
#include "platform/process_identity.h"

namespace qm::testing {

// A process that has ended: this one's id with another start time.
inline ProcessIdentity ended_process() {
  const ProcessIdentity me = this_process();
  return {me.pid, me.started + 1};
}

// This computer's part of a name under `prefix`.
inline std::string machine_part(std::string_view prefix) {
  const std::string stem = owned_temp::stem(prefix);
  const std::size_t start = prefix.size() + this_process().tag().size() + 1;
  return stem.substr(start, stem.size() - start - 1);
}

// A name under `prefix` that an ended process of this computer left.
inline std::string stale_temp_name(std::string_view prefix) {
  return std::string(prefix) + ended_process().tag() + "-" + machine_part(prefix) + "-abcDEF";
}

// A name under `prefix` of another computer's process.
inline std::string foreign_temp_name(std::string_view prefix) {
  const std::string other =
      machine_part(prefix) == "0123456789ab" ? "ba9876543210" : "0123456789ab";
  return std::string(prefix) + ended_process().tag() + "-" + other + "-abcDEF";
}

}  // namespace qm::testing
