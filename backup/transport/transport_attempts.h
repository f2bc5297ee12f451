// The attempt loop of the remote transports (the object store's and the
// paired host's): one call's attempts with their pauses, time limits and
// retry rules, and the three audit events every attempt leaves:
//
//   backup_transport_intent     (INFO)  before each attempt is sent
//   backup_transport_completed  (INFO)  an answer came, whatever its status
//   backup_transport_failed     (WARN)  an attempt failed, or the call ran
//                                       out of time before it
//
// on "quillmark.bundle_lifecycle" and "quillmark.bundle_lifecycle_failed",
// each with op, run_id, destination_id, method, host, key and attempt. The
// loop knows nothing of HTTP: each transport hands it how to sign an
// attempt and how to run one.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string_view>
#include <utility>

#include "backup/objects/object_interface.h"
#include "backup/transport/transport_limits.h"
#include "errors/error.h"
#include "platform/clock.h"

namespace qm {

// The common fields of one call's events, and its start on the monotonic
// clock (elapsed_ms counts from it).
struct TransportEvents {
  std::string_view run_id;
  std::string_view destination_id;
  std::string_view method;
  std::string_view host;
  std::string_view key;
  std::chrono::steady_clock::time_point start;
  const Clock* clock = &system_clock();

  std::int64_t elapsed_ms() const;
  void intent(int attempt) const;
  void completed(int attempt, std::uint16_t status, std::uint64_t response_bytes) const;
  void failed(int attempt, TransportErrorKind reason) const;
};

// What one attempt came to: an answer or the reason it failed, and what the
// bytes its bodies moved added to the call's overall limit (AttemptPace).
template <class Response>
struct AttemptOutcome {
  std::expected<Response, TransportErrorKind> result;
  std::chrono::nanoseconds earned{0};
};

// How one call is tried.
struct AttemptPlan {
  const TransportLimits* limits = nullptr;  // limits, pauses, attempts, retryable statuses
  const Sleeper* sleep = nullptr;
  // Whether a failed attempt may be tried again at all (the paired host
  // never repeats a POST).
  bool retries = true;
};

namespace transport_attempts {

SvcFileError unavailable(TransportErrorKind kind);

// `limit` lengthened by `earned`, the longest there is rather than an
// overflow.
std::chrono::nanoseconds extended(std::chrono::nanoseconds limit, std::chrono::nanoseconds earned);

// Attempt n = 1, 2, ...: from the second on, the pause of backoff_before(n)
// unless it would not end before the overall limit ("deadline_exceeded");
// `sign(n)` (false fails the call with "connection", no event); the intent
// event; "deadline_exceeded" when the overall limit has passed; then
// `attempt(time_limit)` with the smaller of the attempt limit and the time
// left, which the attempt's pace (AttemptPace) extends as its bodies move;
// what they earned extends the overall limit too. A failure of kind timeout
// or connection is tried again, as is an answer whose status the limits
// call retryable, while attempts and time remain; otherwise a failure is
// DestinationUnavailable with its word and an answer is handed back
// whatever its status. `describe(answer)` gives the status and buffered
// length of the completed event.
template <class Response, class Sign, class Attempt, class Describe>
SvcResult<Response> run(const AttemptPlan& plan, const TransportEvents& events, Sign&& sign,
                        Attempt&& attempt, Describe&& describe) {
  using std::chrono::milliseconds;
  const TransportLimits& limits = *plan.limits;
  std::chrono::nanoseconds overall = limits.overall;
  const auto time_left = [&] {
    return std::chrono::duration_cast<milliseconds>(overall -
                                                    (events.clock->now_monotonic() - events.start));
  };
  for (int n = 1;; ++n) {
    if (n >= 2) {
      const milliseconds pause = limits.backoff_before(n);
      const milliseconds left = time_left();
      if (left <= milliseconds::zero() || pause >= left) {
        events.failed(n, TransportErrorKind::DeadlineExceeded);
        return std::unexpected(unavailable(TransportErrorKind::DeadlineExceeded));
      }
      (*plan.sleep)(pause);
    }
    if (!sign(n)) return std::unexpected(unavailable(TransportErrorKind::Connection));
    events.intent(n);
    const milliseconds left = time_left();
    if (left <= milliseconds::zero()) {
      events.failed(n, TransportErrorKind::DeadlineExceeded);
      return std::unexpected(unavailable(TransportErrorKind::DeadlineExceeded));
    }
    AttemptOutcome<Response> outcome = attempt(std::min(limits.attempt, left));
    overall = extended(overall, outcome.earned);
    const bool more = plan.retries && n < limits.attempts && time_left() > milliseconds::zero();
    if (!outcome.result) {
      const TransportErrorKind reason = outcome.result.error();
      events.failed(n, reason);
      const bool retryable =
          reason == TransportErrorKind::Timeout || reason == TransportErrorKind::Connection;
      if (retryable && more) continue;
      return std::unexpected(unavailable(reason));
    }
    const auto [status, response_bytes] = describe(*outcome.result);
    events.completed(n, status, response_bytes);
    if (limits.retryable(status) && more) continue;
    return std::move(*outcome.result);
  }
}

}  // namespace transport_attempts
}  // namespace qm
