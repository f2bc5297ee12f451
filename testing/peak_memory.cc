#include "testing/peak_memory.h"

#include <fcntl.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/fs.h"
#include "testing/test_support.h"

namespace qm::testing {
namespace peak_memory_detail {

// A figure of /proc/self/status in KiB ("VmRSS:", "VmHWM:").
std::optional<long> status_kib(std::string_view key) {
  const std::string status = read_text("/proc/self/status");
  const std::size_t at = status.find(key);
  if (at == std::string::npos) return std::nullopt;
  return std::strtol(status.c_str() + at + key.size(), nullptr, 10);
}

// Resets the peak resident memory (VmHWM) to the current figure.
bool reset_peak() {
  UniqueFd fd(::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC));
  return fd && write_all(fd.get(), "5").has_value();
}

}  // namespace peak_memory_detail

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QM_PEAK_MEMORY_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(QM_PEAK_MEMORY_ASAN)
const long kFreedMemoryHeldKib = 256 * 1024;
const bool kSanitizedBuild = true;
#else
const long kFreedMemoryHeldKib = 0;
const bool kSanitizedBuild = false;
#endif

std::optional<long> peak_memory_growth_kib(const std::function<void()>& work) {
  const auto before = peak_memory_detail::status_kib("VmRSS:");
  const bool measured = before && peak_memory_detail::reset_peak();
  work();
  if (!measured) return std::nullopt;
  const auto peak = peak_memory_detail::status_kib("VmHWM:");
  if (!peak) return std::nullopt;
  return *peak - *before;
}

PeakMemory::PeakMemory() {
  const auto rss = peak_memory_detail::status_kib("VmRSS:");
  if (rss && peak_memory_detail::reset_peak()) start_kib_ = rss;
}

double PeakMemory::growth_mib() const {
  const auto peak = peak_memory_detail::status_kib("VmHWM:");
  if (!start_kib_ || !peak || *peak <= *start_kib_) return 0.0;
  return static_cast<double>(*peak - *start_kib_) / 1024.0;
}

double PeakMemory::seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - began_).count();
}

}  // namespace qm::testing
