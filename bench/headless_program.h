// One running `quillmark --headless` (the program as built, with its own
// application data folder), called one line at a time: each call is written
// whole and its answer line read whole before the next, as a front end that
// awaits every answer calls it. QM_BENCH_PROGRAM_ENV="NAME=VALUE ..." sets
// variables for the program alone (to try an allocator through LD_PRELOAD
// or GLIBC_TUNABLES without changing the floor's process).
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "testing/process/program.h"

namespace qm::bench {

class HeadlessProgram {
 public:
  using Json = nlohmann::ordered_json;

  explicit HeadlessProgram(const std::filesystem::path& data_home);

  // One call, awaited; throws std::runtime_error unless it is answered with
  // success. The answer is not read as JSON: only the program's side of the
  // round is what a caller of this times.
  const std::string& call(std::string_view cmd, const std::string& args_json,
                          int limit_ms = 60'000);
  // The same, with the answer's value read as JSON.
  Json value(std::string_view cmd, const Json& args, int limit_ms = 60'000);
  // Closes the program's input and answers its exit status.
  int finish() { return child_.wait(); }

 private:
  testing::ChildProcess child_;
  long last_id_ = 0;
  std::string last_;
};

}  // namespace qm::bench
