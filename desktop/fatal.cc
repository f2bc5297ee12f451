#include "desktop/fatal.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "toolkit/audit_sink.h"

namespace qm::desktop {

void fatal(std::string_view message) {
  const std::string line = "[quillmark] fatal: " + std::string(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  audit_sink::say_unsaid_losses();
  std::fflush(stdout);
  // Other threads may still be running: leave without running destructors.
  std::_Exit(1);
}

}  // namespace qm::desktop
