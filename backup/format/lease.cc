#include "backup/format/lease.h"

#include "backup/objects/errors/backup.h"
#include "backup/objects/errors/destination.h"
#include "platform/text.h"
#include "records/json_text.h"
#include "toolkit/audit_emit.h"

namespace qm {

SvcResult<std::string> Lease::to_json(std::string_view run_id, std::uint64_t acquired_at) {
  // The writer would put U+FFFD in place of ill-formed bytes, and the lease
  // would name another run than the one holding it.
  if (!is_valid_utf8(run_id)) {
    return std::unexpected(svc_error::BackupIo{"lease", "invalid UTF-8 in field `run_id`"});
  }
  std::string out = "{\"run_id\":";
  records::JsonWriter(out).string(run_id);
  out += ",\"acquired_at\":";
  out += std::to_string(acquired_at);
  out += '}';
  return out;
}

SvcResult<std::string> Lease::to_json(std::string_view run_id, std::uint64_t acquired_at,
                                      const LeaseHolder& holder) {
  auto out = to_json(run_id, acquired_at);
  if (!out || !holder.machine_id) return out;
  out->pop_back();  // the closing brace
  *out += ",\"machine_id\":";
  records::JsonWriter(*out).string(*holder.machine_id);
  *out += ",\"pid\":" + std::to_string(holder.process.pid);
  *out += ",\"pid_started\":" + std::to_string(holder.process.started) + "}";
  return out;
}

std::optional<Lease> Lease::parse(std::span<const std::uint8_t> bytes) {
  auto lease = records::read_object_text<Lease>(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!lease) return std::nullopt;
  return std::move(*lease);
}

std::uint64_t Lease::age_secs(std::uint64_t now) const {
  return now > acquired_at ? now - acquired_at : 0;
}

LeaseHolder LeaseHolder::current() { return {this_machine(), this_process()}; }

bool LeaseHolder::holder_gone(const Lease& lease) const {
  if (!machine_id || lease.machine_id != machine_id || !lease.pid || !lease.pid_started) {
    return false;
  }
  const ProcessIdentity holder{*lease.pid, *lease.pid_started};
  // This process keeps no lease of a run it has finished: one left behind
  // is nobody's.
  if (holder == process) return !run_live(lease.run_id);
  return !running(holder);
}

namespace lease {
namespace lease_detail {

// A folder's file step that failed for the way to its files, not for what
// they are: a time-out, an I/O error (EIO has no kind of its own), a
// network share's connection or handle, a step interrupted or told to wait.
// A full volume, a refusal, a name that does not fit, this computer's own
// want of memory: never.
bool io_on_the_line(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::ConnectionRefused:
    case IoErrorKind::ConnectionReset:
    case IoErrorKind::HostUnreachable:
    case IoErrorKind::NetworkUnreachable:
    case IoErrorKind::ConnectionAborted:
    case IoErrorKind::NotConnected:
    case IoErrorKind::NetworkDown:
    case IoErrorKind::BrokenPipe:
    case IoErrorKind::WouldBlock:
    case IoErrorKind::StaleNetworkFileHandle:
    case IoErrorKind::TimedOut:
    case IoErrorKind::ResourceBusy:
    case IoErrorKind::Interrupted:
    case IoErrorKind::Uncategorized:
      return true;
    case IoErrorKind::NotFound:
    case IoErrorKind::PermissionDenied:
    case IoErrorKind::AddrInUse:
    case IoErrorKind::AddrNotAvailable:
    case IoErrorKind::AlreadyExists:
    case IoErrorKind::NotADirectory:
    case IoErrorKind::IsADirectory:
    case IoErrorKind::DirectoryNotEmpty:
    case IoErrorKind::ReadOnlyFilesystem:
    case IoErrorKind::FilesystemLoop:
    case IoErrorKind::InvalidInput:
    case IoErrorKind::InvalidData:
    case IoErrorKind::WriteZero:
    case IoErrorKind::StorageFull:
    case IoErrorKind::NotSeekable:
    case IoErrorKind::FilesystemQuotaExceeded:
    case IoErrorKind::FileTooLarge:
    case IoErrorKind::ExecutableFileBusy:
    case IoErrorKind::Deadlock:
    case IoErrorKind::CrossesDevices:
    case IoErrorKind::TooManyLinks:
    case IoErrorKind::InvalidFilename:
    case IoErrorKind::ArgumentListTooLong:
    case IoErrorKind::Unsupported:
    case IoErrorKind::UnexpectedEof:
    case IoErrorKind::OutOfMemory:
    case IoErrorKind::InProgress:
    case IoErrorKind::Other:
      return false;
  }
  return false;
}

// A remote exchange that failed on its way: no answer in time, a broken
// connection, a body cut short. An endpoint refused before any exchange, a
// certificate that is not the pinned one, an answer this program refuses
// (a redirect, a method, a size): never, trying again meets them again.
bool exchange_on_the_line(TransportErrorKind kind) {
  switch (kind) {
    case TransportErrorKind::Timeout:
    case TransportErrorKind::DeadlineExceeded:
    case TransportErrorKind::Connection:
    case TransportErrorKind::ShortRead:
    case TransportErrorKind::StreamInterrupted:
      return true;
    case TransportErrorKind::EndpointInsecure:
    case TransportErrorKind::EndpointInvalid:
    case TransportErrorKind::ResponseTooLarge:
    case TransportErrorKind::RedirectRefused:
    case TransportErrorKind::MethodUnsupported:
    case TransportErrorKind::CertificateNotPinned:
      return false;
  }
  return false;
}

// An object store that asked to be given time (SlowDown, a 429) or failed
// on its side (a 5xx), still so after the transport's own attempts.
bool store_busy(const svc_error::ObjectStoreRefusal& refused) {
  return refused.slow_down || refused.status == 429 ||
         (refused.status >= 500 && refused.status <= 599);
}

}  // namespace lease_detail

const ObjectKey& object_key() {
  static const ObjectKey key = ObjectKey::parse(std::string(Lease::kObjectKey)).value();
  return key;
}

SvcResult<std::optional<Lease>> read_stored(const SvcResult<std::vector<std::uint8_t>>& got) {
  if (got) return Lease::parse(*got);
  if (got.error().get<svc_error::DestinationObjectMissing>() != nullptr) return std::nullopt;
  return std::unexpected(got.error());
}

SvcResult<void> check_free(const std::optional<Lease>& found, std::string_view run_id,
                           std::uint64_t now, const LeaseHolder& self) {
  if (!found || found->run_id == run_id || !found->live(now) || self.holder_gone(*found)) return {};
  return std::unexpected(svc_error::DestinationLeaseHeld{found->run_id, found->age_secs(now)});
}

SvcResult<std::string> fresh_body(std::string_view run_id, const Clock& clock,
                                  const LeaseHolder& holder) {
  return Lease::to_json(run_id, static_cast<std::uint64_t>(unix_seconds(clock)), holder);
}

SvcFileError lost(const std::optional<Lease>& found) {
  std::string reason = "the run's lease on the destination was lost";
  reason += found ? " to run " + found->run_id : " (no lease is there any more)";
  reason += "; the run stopped before its next write";
  return svc_error::BackupIo{"lease", std::move(reason)};
}

bool refresh_may_retry(const SvcFileError& failure) {
  using namespace lease_detail;
  const auto* unavailable = failure.get<svc_error::DestinationUnavailable>();
  if (unavailable == nullptr) return false;
  return svc_error::visit_cause(
      unavailable->cause, [](std::monostate) { return false; },
      [](IoErrorKind kind) { return io_on_the_line(kind); },
      [](TransportErrorKind kind) { return exchange_on_the_line(kind); },
      [](const svc_error::RefusedStatus&) { return false; },
      [](const svc_error::ObjectStoreRefusal& refused) { return store_busy(refused); });
}

void report_takeover(const std::optional<Lease>& found, std::string_view run_id, std::uint64_t now,
                     const LeaseHolder& self) {
  if (!found || found->run_id == run_id || !found->live(now) || !self.holder_gone(*found)) return;
  audit_emit::emit_success(audit_emit::kBundleLifecycle, "backup_lease_taken_over",
                           {{"holder_run_id", found->run_id},
                            {"holder_pid", std::to_string(*found->pid)},
                            {"age_secs", std::to_string(found->age_secs(now))},
                            {"run_id", run_id}});
}

}  // namespace lease
}  // namespace qm
