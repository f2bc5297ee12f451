/*
 * Runs a child program by sending it numbered one-line JSON requests. `value` goes through `call`,
 * which waits for one line and checks only its prefix, so parsing is paid for by `value` alone.
 */
#include "bench/headless_program.h"

#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace qm::bench {
namespace headless_program_detail {

// The program's environment: its data folder, and the NAME=VALUE words of
// QM_BENCH_PROGRAM_ENV, which reach the program only (an allocator to try
// through LD_PRELOAD, GLIBC_TUNABLES), not this process and its floor.
std::map<std::string, std::string> program_env(const std::filesystem::path& data_home) {
  auto env = testing::program_env(data_home);
  if (const char* extra = std::getenv("QM_BENCH_PROGRAM_ENV")) {
    std::istringstream words(extra);
    for (std::string word; words >> word;) {
      // Splits at the first `=`, so `A=b=c` sets `A` to `b=c`; a value cannot hold whitespace.
      const std::size_t eq = word.find('=');
      if (eq == std::string::npos) throw std::runtime_error("QM_BENCH_PROGRAM_ENV: " + word);
      // Replaces an entry of the same name, so the last duplicate wins.
      env[word.substr(0, eq)] = word.substr(eq + 1);
    }
  }
  return env;
}

}  // namespace headless_program_detail

HeadlessProgram::HeadlessProgram(const std::filesystem::path& data_home)
    : child_({QM_QUILLMARK_PROGRAM, "--headless"}, headless_program_detail::program_env(data_home),
             {"QUILLMARK_TEST_HOOKS"}) {}

// The reference is to `last_`, which the next successful call overwrites; `cmd` and `args_json`
// are pasted in unescaped.
const std::string& HeadlessProgram::call(std::string_view cmd, const std::string& args_json,
                                         int limit_ms) {
  const std::string id = std::to_string(++last_id_);
  if (!child_.write_line("{\"id\":" + id + ",\"cmd\":\"" + std::string(cmd) +
                         "\",\"args\":" + args_json + "}")) {
    throw std::runtime_error("the program stopped reading");
  }
  auto line = child_.read_line(limit_ms);
  if (!line) throw std::runtime_error("no answer to " + std::string(cmd));
  // The comma after the id keeps 1 from matching 12; a late answer to an earlier call fails here
  // too.
  if (!line->starts_with("{\"id\":" + id + ",\"ok\":")) {
    throw std::runtime_error(std::string(cmd) + ": " + *line);
  }
  last_ = std::move(*line);
  return last_;
}

HeadlessProgram::Json HeadlessProgram::value(std::string_view cmd, const Json& args, int limit_ms) {
  // `dump()` without an indent stays on one line, as the exchange needs.
  return Json::parse(call(cmd, args.dump(), limit_ms))["ok"];
}

}  // namespace qm::bench
