// qm_engine_driver: performs one operation of the backup engine and exits,
// so that a test can run the real thing in a process of its own and kill it
// at any moment.
//
//   qm_engine_driver OPERATION WORDS...
//
// Each operation is a file of its own (operation.h) and a line below. With
// QM_ENGINE_DRIVER_PEAK set in its environment, the driver ends by writing
// "peak_kib N", its own peak resident set (VmHWM), for a benchmark to read
// from the process that did the work. With QM_ENGINE_DRIVER_PAUSE set to the
// name of a pause point (platform/pause_point.h), the operation stops for
// good there, having written "paused at <name>" on standard error, so that
// a test can kill it exactly there.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "platform/pause_point.h"
#include "testing/backup/engine_driver/operation.h"

namespace qm::testing::engine_driver::main_detail {

constexpr Operation kOperations[] = {
    {"restore-generation", "FOLDER GENERATION ROOT", &restore_generation},
    {"restore-latest", "folder|sealed-folder FOLDER ROOT", &restore_latest},
    {"delete-generation", "FOLDER GENERATION", &delete_generation},
    {"backup", "folder|sealed-folder|host ROOT FOLDER", &backup},
};

// This process's VmHWM in KiB, -1 when it cannot be read.
long own_peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

int run(const Operation& operation, Words words) {
  if (const char* point = std::getenv("QM_ENGINE_DRIVER_PAUSE")) pause_at({point});
  const int status = operation.run(words);
  if (std::getenv("QM_ENGINE_DRIVER_PEAK")) {
    std::cout << "peak_kib " << own_peak_kib() << std::endl;
  }
  return status;
}

int usage() {
  std::cerr << "usage:\n";
  for (const Operation& operation : kOperations) {
    std::cerr << "  qm_engine_driver " << operation.name << ' ' << operation.words << '\n';
  }
  return kUsage;
}

}  // namespace qm::testing::engine_driver::main_detail

int main(int argc, char** argv) {
  using namespace qm::testing::engine_driver;
  const std::vector<std::string> words(argv + 1, argv + argc);
  if (words.empty()) return main_detail::usage();
  for (const Operation& operation : main_detail::kOperations) {
    if (operation.name == words.front())
      return main_detail::run(operation, Words(words).subspan(1));
  }
  return main_detail::usage();
}
