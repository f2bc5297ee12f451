// One string for the outcome of a service call: "ok", or the error's
// structural form (its variant and every field), so that a test compares
// variant and fields in one check and shows both when they differ.
#pragma once

#include <string>

#include "errors/error.h"

namespace qm::testing {

template <class T>
std::string outcome(const SvcResult<T>& result) {
  return result ? "ok" : result.error().debug();
}

// The structural form of an error built in place, to compare with.
inline std::string as_debug(const SvcFileError& error) { return error.debug(); }

}  // namespace qm::testing
