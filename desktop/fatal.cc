#include "desktop/fatal.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace qm::desktop {

void fatal(std::string_view message) {
  const std::string line = "[quillmark] fatal: " + std::string(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::fflush(stdout);
  // Other threads may still be running: leave without running destructors.
  std::_Exit(1);
}

}  // namespace qm::desktop
