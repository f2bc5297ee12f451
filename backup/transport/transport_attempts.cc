/*
 * Writes the audit events of a remote call and holds the attempt loop's two plain helpers. Intent,
 * completed and failed put their own fields after one shared set, so that a call's events can be
 * matched by run, key and attempt. The loop lengthens its overall limit with extended after each
 * attempt, and turns the kind that ends a call into its caller's error with unavailable.
 */
#include "backup/transport/transport_attempts.h"

#include <string>
#include <string_view>

#include "backup/objects/errors/destination.h"
#include "toolkit/audit_emit.h"
#include "toolkit/log.h"

namespace qm {

// Counts from the call's start, so a second attempt's figure includes the first attempt and the
// pause between them.
std::int64_t TransportEvents::elapsed_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock->now_monotonic() - start)
      .count();
}

namespace transport_attempts_detail {

// One event of the call: its op, the call's identity fields and the attempt,
// then the event's own fields.
template <class... Own>
void emit(const TransportEvents& events, log::Level level, std::string_view target,
          std::string_view op, int attempt, const Own&... own) {
  log::event(level, target,
             {{"op", op},
              {"run_id", events.run_id},
              {"destination_id", events.destination_id},
              {"method", events.method},
              {"host", events.host},
              {"key", events.key},
              {"attempt", attempt},
              own...});
}

}  // namespace transport_attempts_detail

void TransportEvents::intent(int attempt) const {
  transport_attempts_detail::emit(*this, log::Level::Info, audit_emit::kBundleLifecycle,
                                  "backup_transport_intent", attempt);
}

void TransportEvents::completed(int attempt, std::uint16_t status,
                                std::uint64_t response_bytes) const {
  transport_attempts_detail::emit(
      *this, log::Level::Info, audit_emit::kBundleLifecycle, "backup_transport_completed", attempt,
      log::Field{"status", unsigned{status}}, log::Field{"response_bytes", response_bytes},
      log::Field{"elapsed_ms", elapsed_ms()});
}

void TransportEvents::failed(int attempt, TransportErrorKind reason) const {
  transport_attempts_detail::emit(
      *this, log::Level::Warn, audit_emit::kBundleLifecycleFailed, "backup_transport_failed",
      attempt, log::Field{"reason", word_of(reason)}, log::Field{"elapsed_ms", elapsed_ms()});
}

SvcFileError transport_attempts::unavailable(TransportErrorKind kind) {
  return svc_error::DestinationUnavailable{.reason = std::string(word_of(kind)), .cause = kind};
}

std::chrono::nanoseconds transport_attempts::extended(std::chrono::nanoseconds limit,
                                                      std::chrono::nanoseconds earned) {
  // Compares by subtraction because limit + earned could itself overflow, which is undefined for
  // signed counts. Were the maximum 100, a limit of 90 with 20 earned gives 90 > 80, hence the
  // maximum.
  if (earned > std::chrono::nanoseconds::zero() &&
      limit > std::chrono::nanoseconds::max() - earned) {
    return std::chrono::nanoseconds::max();
  }
  return limit + earned;
}

}  // namespace qm
