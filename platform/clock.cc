#include "platform/clock.h"

namespace qm {
namespace clock_detail {

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now_utc() const override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point now_monotonic() const override {
    return std::chrono::steady_clock::now();
  }
};

}  // namespace clock_detail

const Clock& system_clock() {
  using namespace clock_detail;
  static const SystemClock clock;
  return clock;
}

std::int64_t unix_seconds(const Clock& clock) {
  const auto since_epoch = clock.now_utc().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return secs < 0 ? 0 : secs;
}

std::int64_t unix_nanoseconds(const Clock& clock) {
  const auto since_epoch = clock.now_utc().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return nanos < 0 ? 0 : nanos;
}

}  // namespace qm
