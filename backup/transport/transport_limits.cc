#include "backup/transport/transport_limits.h"

#include <algorithm>
#include <limits>
#include <thread>

namespace qm {
namespace transport_limits_detail {

using Rep = TransportLimits::Duration::rep;

Rep saturating_add(Rep a, Rep b) {
  return a > std::numeric_limits<Rep>::max() - b ? std::numeric_limits<Rep>::max() : a + b;
}

}  // namespace transport_limits_detail

bool TransportLimits::retryable(std::uint16_t status) const {
  return std::ranges::find(retryable_statuses, status) != retryable_statuses.end();
}

TransportLimits::Duration TransportLimits::backoff_before(int n) const {
  const int exponent = std::clamp(n - 2, 0, 16);
  return backoff_base * (transport_limits_detail::Rep{1} << exponent);
}

TransportLimits::Duration TransportLimits::extra_for(std::uint64_t length) const {
  using transport_limits_detail::Rep;
  const std::uint64_t steps = size_step == 0 ? 0 : length / size_step;
  const auto most = static_cast<std::uint64_t>(std::numeric_limits<Rep>::max());
  const auto per = static_cast<std::uint64_t>(std::max<Rep>(per_step.count(), 0));
  if (per != 0 && steps > most / per) return Duration::max();
  return Duration(static_cast<Rep>(steps * per));
}

TransportLimits paired_host_limits() {
  TransportLimits limits;
  limits.attempt = TransportLimits::Duration(300'000);
  limits.overall = TransportLimits::Duration(900'000);
  limits.backoff_base = TransportLimits::Duration(200);
  limits.retryable_statuses = {503, 504};
  return limits;
}

CallLimits CallLimits::grown(TransportLimits::Duration extra) const {
  using transport_limits_detail::saturating_add;
  return {TransportLimits::Duration(saturating_add(attempt.count(), extra.count())),
          TransportLimits::Duration(saturating_add(overall.count(), extra.count()))};
}

CallLimits call_limits(const TransportLimits& limits, std::uint64_t length) {
  return CallLimits{limits.attempt, limits.overall}.grown(limits.extra_for(length));
}

Sleeper thread_sleeper() {
  return [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
}

}  // namespace qm
