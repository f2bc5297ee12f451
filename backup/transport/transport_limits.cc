#include "backup/transport/transport_limits.h"

#include <algorithm>
#include <limits>
#include <thread>

#include "platform/saturating.h"

namespace qm {
namespace transport_limits_detail {

using std::chrono::nanoseconds;
using Rep = nanoseconds::rep;

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;
constexpr auto kMostNanos = static_cast<std::uint64_t>(std::numeric_limits<Rep>::max());

// `bytes` at `rate` bytes a second, as a duration; the longest there is
// when it cannot be held.
nanoseconds time_at(std::uint64_t bytes, std::uint64_t rate) {
  const std::uint64_t whole = bytes / rate;
  if (whole > kMostNanos / kNanosPerSecond) return nanoseconds::max();
  // rest < rate; rate x 10^9 is held for any rate below 18 GB/s, and a
  // larger floor still only shortens the remainder to nothing.
  const std::uint64_t rest = bytes % rate;
  const std::uint64_t part = rate > kMostNanos / kNanosPerSecond ? rest / (rate / kNanosPerSecond)
                                                                 : rest * kNanosPerSecond / rate;
  return nanoseconds(static_cast<Rep>(std::min(whole * kNanosPerSecond + part, kMostNanos)));
}

nanoseconds saturating_add(nanoseconds a, nanoseconds b) {
  if (b > nanoseconds::zero() && a > nanoseconds::max() - b) return nanoseconds::max();
  return a + b;
}

}  // namespace transport_limits_detail

bool TransportLimits::retryable(std::uint16_t status) const {
  return std::ranges::find(retryable_statuses, status) != retryable_statuses.end();
}

TransportLimits::Duration TransportLimits::backoff_before(int n) const {
  const int exponent = std::clamp(n - 2, 0, 16);
  return backoff_base * (Duration::rep{1} << exponent);
}

std::chrono::nanoseconds TransportLimits::earned_by(std::uint64_t moved) const {
  if (floor_rate == 0) return std::chrono::nanoseconds::zero();
  return transport_limits_detail::time_at(moved, floor_rate);
}

std::uint64_t TransportLimits::stall_bytes() const {
  if (floor_rate == 0 || attempt <= Duration::zero()) return 0;
  const auto millis = static_cast<std::uint64_t>(attempt.count());
  // floor_rate x millis / 1000, without overflowing on the way.
  const std::uint64_t whole = millis / 1'000;
  const std::uint64_t part = millis % 1'000;
  if (whole != 0 && floor_rate > std::numeric_limits<std::uint64_t>::max() / whole) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  const std::uint64_t from_part = floor_rate > std::numeric_limits<std::uint64_t>::max() / 1'000
                                      ? floor_rate / 1'000 * part
                                      : floor_rate * part / 1'000;
  return saturating_add(floor_rate * whole, from_part);
}

TransportLimits paired_host_limits() {
  TransportLimits limits;
  limits.attempt = TransportLimits::Duration(300'000);
  limits.overall = TransportLimits::Duration(900'000);
  limits.backoff_base = TransportLimits::Duration(200);
  limits.retryable_statuses = {503, 504};
  return limits;
}

// --- one attempt's pace --------------------------------------------------------

AttemptPace::AttemptPace(Duration limit, Duration span, std::uint64_t floor_rate,
                         std::uint64_t stall_bytes)
    : limit_(limit), span_(span), floor_rate_(floor_rate), stall_bytes_(stall_bytes) {}

AttemptPace::AttemptPace(const TransportLimits& limits, Duration limit)
    : AttemptPace(limit, limits.attempt, limits.floor_rate, limits.stall_bytes()) {
  if (stall_bytes_ == 0) floor_rate_ = 0;
}

AttemptPace AttemptPace::fixed(Duration limit) { return AttemptPace(limit, limit, 0, 0); }

void AttemptPace::moved(Duration elapsed, std::uint64_t total) {
  // An attempt past its deadline has failed, whatever arrives after: a
  // body's late bytes do not revive it.
  if (total <= total_ || elapsed > deadline()) return;
  total_ = total;
  if (floor_rate_ == 0) return;
  const std::uint64_t fresh = total_ - paced_bytes_;
  if (fresh < stall_bytes_) return;
  paced_bytes_ += fresh / stall_bytes_ * stall_bytes_;
  paced_at_ = elapsed;
}

void AttemptPace::request_sent(Duration elapsed) {
  if (sent_) return;
  sent_ = true;
  sent_at_ = elapsed;
  sent_total_ = total_;
  // The answer's body, if it moves, is held to the stall rule from here.
  paced_bytes_ = total_;
  paced_at_ = elapsed;
}

AttemptPace::Duration AttemptPace::earned() const {
  if (floor_rate_ == 0) return Duration::zero();
  return transport_limits_detail::time_at(total_, floor_rate_);
}

AttemptPace::Duration AttemptPace::deadline() const {
  using transport_limits_detail::saturating_add;
  if (floor_rate_ == 0) return limit_;
  Duration earned_end = saturating_add(limit_, earned());
  if (sent_) {
    // What the body earned was its own time on the line; its answer has the
    // limit again, from when the body had crossed.
    const Duration answer = transport_limits_detail::time_at(total_ - sent_total_, floor_rate_);
    earned_end = saturating_add(saturating_add(sent_at_, limit_), answer);
  }
  return std::min(earned_end, saturating_add(paced_at_, span_));
}

Sleeper thread_sleeper() {
  return [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
}

}  // namespace qm
