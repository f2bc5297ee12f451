#include "backup/transport/transport_attempts.h"

#include <string>

#include "backup/objects/errors/destination.h"
#include "toolkit/audit_emit.h"
#include "toolkit/log.h"

namespace qm {

std::int64_t TransportEvents::elapsed_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock->now_monotonic() - start)
      .count();
}

void TransportEvents::intent(int attempt) const {
  log::event(log::Level::Info, audit_emit::kBundleLifecycle,
             {{"op", "backup_transport_intent"},
              {"run_id", run_id},
              {"destination_id", destination_id},
              {"method", method},
              {"host", host},
              {"key", key},
              {"attempt", attempt}});
}

void TransportEvents::completed(int attempt, std::uint16_t status,
                                std::uint64_t response_bytes) const {
  log::event(log::Level::Info, audit_emit::kBundleLifecycle,
             {{"op", "backup_transport_completed"},
              {"run_id", run_id},
              {"destination_id", destination_id},
              {"method", method},
              {"host", host},
              {"key", key},
              {"attempt", attempt},
              {"status", unsigned{status}},
              {"response_bytes", response_bytes},
              {"elapsed_ms", elapsed_ms()}});
}

void TransportEvents::failed(int attempt, TransportErrorKind reason) const {
  log::event(log::Level::Warn, audit_emit::kBundleLifecycleFailed,
             {{"op", "backup_transport_failed"},
              {"run_id", run_id},
              {"destination_id", destination_id},
              {"method", method},
              {"host", host},
              {"key", key},
              {"attempt", attempt},
              {"reason", word_of(reason)},
              {"elapsed_ms", elapsed_ms()}});
}

SvcFileError transport_attempts::unavailable(TransportErrorKind kind) {
  return svc_error::DestinationUnavailable{std::string(word_of(kind))};
}

}  // namespace qm
