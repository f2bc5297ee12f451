// Opening a paired host: its identity marker read, or written and read back.
#include "backup/objects/destination_marker.h"
#include "backup/objects/errors/destination.h"
#include "backup/transport/host_replies.h"
#include "backup/transport/host_transport.h"
#include "platform/uuid.h"

namespace qm {
namespace host_transport_marker_detail {

// Settles which destination identity a new transport carries. ensure_marker builds the transport
// under a throwaway UUID, then read_or_write_marker replaces destination_id_ with the identity
// stored at the destination, writing a fresh marker only if none is there. After a write, the
// identity read back is the one kept, so the transport agrees with the stored object.
constexpr std::string_view kNotReadBack =
    "the identity marker was written and could not be read back";

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace host_transport_marker_detail

SvcResult<std::pair<HostTransport, MarkerOutcome>> HostTransport::ensure_marker(
    std::string_view address, SecretBytes shared_secret, std::shared_ptr<const HostTlsConfig> tls,
    std::string run_id, HostTiming timing) {
  // Until the marker is read, the requests' events name a placeholder.
  auto transport =
      create(address, std::move(shared_secret), new_uuid_v4(), std::move(tls), std::move(timing));
  if (!transport) return std::unexpected(std::move(transport.error()));
  // The run is bound for the marker's requests only; a returned transport has none bound.
  transport->bind_run(std::move(run_id));
  auto outcome = transport->read_or_write_marker();
  transport->unbind_run();
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return std::pair(std::move(*transport), std::move(*outcome));
}

SvcResult<MarkerOutcome> HostTransport::read_or_write_marker() {
  using namespace host_transport_marker_detail;
  const auto key = ObjectKey::parse(std::string(DestinationMarker::kObjectKey));
  if (!key) return std::unexpected(key.error());
  // The marker's identity becomes this transport's.
  const auto take_identity = [this](std::span<const std::uint8_t> bytes) -> SvcResult<void> {
    auto id = host_replies::read_marker(bytes);
    if (!id) return std::unexpected(std::move(id.error()));
    // Assigned only once the marker has parsed, so a malformed one leaves the previous id in
    // place.
    destination_id_ = std::move(*id);
    return {};
  };
  auto found = get(*key);
  if (found) {
    if (auto taken = take_identity(*found); !taken)
      return std::unexpected(std::move(taken.error()));
    return MarkerOutcome{MarkerOutcome::Existing{}};
  }
  // Only a missing object permits the write: after any other failure a marker may still exist, and
  // the put could replace it.
  if (!found.error().is<svc_error::DestinationObjectMissing>()) {
    return std::unexpected(std::move(found.error()));
  }

  std::string identity = new_uuid_v4();
  auto marker = DestinationMarker::to_json(identity);
  if (!marker) return std::unexpected(std::move(marker.error()));
  if (auto written = put(*key, bytes_of(*marker)); !written) {
    return std::unexpected(std::move(written.error()));
  }
  auto back = get(*key);
  if (!back) {
    // Missing straight after a successful put is reported as a malformed marker, not as a missing
    // object.
    if (back.error().is<svc_error::DestinationObjectMissing>()) {
      return std::unexpected(svc_error::DestinationMarkerMalformed{std::string(kNotReadBack)});
    }
    return std::unexpected(std::move(back.error()));
  }
  if (auto taken = take_identity(*back); !taken) return std::unexpected(std::move(taken.error()));
  // If A was written and B read back, destination_id_ is already B and the outcome carries A.
  if (destination_id_ == identity) return MarkerOutcome{MarkerOutcome::Created{}};
  return MarkerOutcome{MarkerOutcome::CreatedButDiffers{std::move(identity)}};
}

}  // namespace qm
