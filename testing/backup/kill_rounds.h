// What the engine's kill tests share: the files of a folder with their
// bytes, to compare before and after a killed operation, and the seed of
// the kill moments, printed by the test and replayed with QM_KILL_SEED.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "testing/test_support.h"

namespace qm::testing {

// Every file below `root` with its content, by relative path.
inline std::map<std::string, std::string> files_below(const std::filesystem::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_directory()) {
      files[std::filesystem::relative(entry.path(), root).string()] = read_text(entry.path());
    }
  }
  return files;
}

// QM_KILL_SEED when set, else a fresh random seed.
inline unsigned kill_seed() {
  if (const char* given = std::getenv("QM_KILL_SEED")) {
    return static_cast<unsigned>(std::stoul(given));
  }
  return std::random_device{}();
}

}  // namespace qm::testing
