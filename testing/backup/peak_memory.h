// The peak memory of a stretch of a test: the highest resident set size the
// process reached since the measure began, less what it held then. The
// kernel's peak (VmHWM) is reset when the measure begins (clear_refs 5), so
// what came before does not count. Header only.
#pragma once

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>

namespace qm::testing {

// A line "<name>: <n> kB" of /proc/self/status, in bytes; 0 when missing.
inline std::uint64_t status_bytes(std::string_view name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
      return std::stoull(line.substr(name.size() + 1)) * 1024;
    }
  }
  return 0;
}

class PeakMemory {
 public:
  PeakMemory() {
    std::ofstream("/proc/self/clear_refs") << "5";
    start_ = status_bytes("VmRSS");
  }
  // The growth of the peak over the resident size at the start, in MiB.
  double growth_mib() const {
    const std::uint64_t peak = status_bytes("VmHWM");
    return peak > start_ ? static_cast<double>(peak - start_) / 1'048'576.0 : 0.0;
  }
  // Seconds since the start.
  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began_).count();
  }

 private:
  std::uint64_t start_ = 0;
  std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
};

}  // namespace qm::testing
