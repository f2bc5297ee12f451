/*
 * Holds threads at named points through two lists guarded by g_mu. Arming replaces one list and
 * recomputes g_armed, which lets a point return without the mutex while both lists are empty.
 * Pauses are looked up before waits, so a name in both lists sleeps for good. g_ended is never
 * reset, so waits armed after end_waits hold nobody.
 */
#include "platform/pause_point.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace qm {
namespace pause_point_detail {

std::atomic<bool> g_armed{false};
std::mutex g_mu;
std::condition_variable g_waits_ended;
// Guarded by g_mu.
std::vector<std::string> g_pauses;
std::vector<std::string> g_waits;
bool g_ended = false;

bool lists(const std::vector<std::string>& names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

void arm_locked() { g_armed.store(!g_pauses.empty() || !g_waits.empty()); }

// Written with one call, unbuffered: the test waits for this line.
void tell(std::string_view what, std::string_view name) {
  const std::string line = std::string(what) + " at " + std::string(name) + "\n";
  (void)::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace pause_point_detail

void pause_at(std::vector<std::string> names) {
  using namespace pause_point_detail;
  std::lock_guard lock(g_mu);
  g_pauses = std::move(names);
  arm_locked();
}

void wait_at(std::vector<std::string> names) {
  using namespace pause_point_detail;
  std::lock_guard lock(g_mu);
  g_waits = std::move(names);
  arm_locked();
}

void end_waits() {
  using namespace pause_point_detail;
  {
    std::lock_guard lock(g_mu);
    g_ended = true;
  }
  g_waits_ended.notify_all();
}

void pause_point(std::string_view name) {
  using namespace pause_point_detail;
  if (!g_armed.load(std::memory_order_relaxed)) return;
  std::unique_lock lock(g_mu);
  if (lists(g_pauses, name)) {
    // This thread never comes back, so keeping g_mu would block end_waits and every other thread
    // at an armed point.
    lock.unlock();
    tell("paused", name);
    for (;;) ::pause();
  }
  if (!lists(g_waits, name) || g_ended) return;
  // g_mu stays held from the g_ended check until wait releases it, so end_waits cannot notify in
  // between and be missed.
  tell("waiting", name);
  g_waits_ended.wait(lock, [] { return g_ended; });
}

}  // namespace qm
