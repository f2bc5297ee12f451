#include "backup/format/lease.h"

#include "platform/text.h"
#include "records/json_text.h"
#include "svc-file/errors/backup.h"
#include "svc-file/errors/destination.h"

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

std::optional<Lease> Lease::parse(std::span<const std::uint8_t> bytes) {
  auto lease = records::read_object_text<Lease>(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!lease) return std::nullopt;
  return std::move(*lease);
}

std::uint64_t Lease::age_secs(std::uint64_t now) const {
  return now > acquired_at ? now - acquired_at : 0;
}

namespace lease {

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
                           std::uint64_t now) {
  if (!found || found->run_id == run_id || !found->live(now)) return {};
  return std::unexpected(svc_error::DestinationLeaseHeld{found->run_id, found->age_secs(now)});
}

SvcResult<std::string> fresh_body(std::string_view run_id, const Clock& clock) {
  return Lease::to_json(run_id, static_cast<std::uint64_t>(unix_seconds(clock)));
}

}  // namespace lease
}  // namespace qm
