// A benchmark's entry point. Setup that fails and a call the program refuses
// throw; the benchmark then ends with status 1 and says why on standard
// error, under its own name.
#pragma once

#include <cstdio>
#include <exception>
#include <utility>

namespace qm::bench {

template <class Run>
int run_main(const char* name, Run&& run) {
  try {
    return std::forward<Run>(run)();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", name, e.what());
    return 1;
  }
}

}  // namespace qm::bench
