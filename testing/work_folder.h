// What the program's work folder (platform/work_folder.h) holds below a
// cache folder of a test's own, for the tests that check a run left
// nothing there.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "testing/test_support.h"

namespace qm::testing {

// The work folder below the cache folder `cache` (what XDG_CACHE_HOME names).
inline std::filesystem::path work_folder_in(const std::filesystem::path& cache) {
  return cache / "com.kestrelia.quillmark" / "work";
}

// The names in it, sorted; none when there is no such folder.
inline std::vector<std::string> work_entries(const std::filesystem::path& cache) {
  const std::filesystem::path work = work_folder_in(cache);
  return std::filesystem::exists(work) ? names_in(work) : std::vector<std::string>{};
}

}  // namespace qm::testing
