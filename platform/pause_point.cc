#include "platform/pause_point.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace qm {
namespace pause_point_detail {

std::atomic<bool> g_armed{false};
std::mutex g_mu;
std::vector<std::string> g_names;  // guarded by g_mu

bool armed(std::string_view name) {
  std::lock_guard lock(g_mu);
  return std::ranges::find(g_names, name) != g_names.end();
}

}  // namespace pause_point_detail

void pause_at(std::vector<std::string> names) {
  using namespace pause_point_detail;
  std::lock_guard lock(g_mu);
  g_names = std::move(names);
  g_armed.store(!g_names.empty());
}

void pause_point(std::string_view name) {
  using namespace pause_point_detail;
  if (!g_armed.load(std::memory_order_relaxed) || !armed(name)) return;
  // Written with one call, unbuffered: the test waits for this line.
  const std::string line = "paused at " + std::string(name) + "\n";
  (void)::write(STDERR_FILENO, line.data(), line.size());
  for (;;) ::pause();
}

}  // namespace qm
