// The object store's part of the registry's checks, its row, its credential
// and its connect.
#include "backup/destination/object_store_kind.h"

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "backup/format/backup_session.h"
#include "backup/format/object_store_credential.h"
#include "backup/objects/destination_marker.h"
#include "backup/objects/errors/destination.h"
#include "backup/objects/object_key.h"
#include "backup/transport/host_transport.h"
#include "platform/text.h"
#include "platform/uuid.h"
#include "toolkit/audit_emit.h"

namespace qm {
namespace destination::object_store_kind_detail {

// The reason given when the marker's put succeeded but the read after it finds no object.
constexpr std::string_view kNotReadBack =
    "the identity marker was written and could not be read back";

// A text of white space alone counts as blank, so a bucket of "  " gives false.
bool not_blank(std::string_view text) { return !trim_unicode_white_space(text).empty(); }

// A view, not a copy: the text must outlive the put that reads it.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Also a view, valid only while the vector lives and is not changed.
std::string_view text_of(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// What the first connection found: the marker's id and how it came to be.
struct MarkedIdentity {
  std::string destination_id;
  MarkerOutcome outcome;
};

// The marker's destination id, read strictly.
SvcResult<std::string> marker_id(const std::vector<std::uint8_t>& bytes) {
  return DestinationMarker::parse(text_of(bytes));
}

// Reads the marker, or writes one under a new identity and reads it back:
// whoever's marker is read back is the destination's identity.
SvcResult<MarkedIdentity> read_or_write_marker(const ObjectStoreTransport& store) {
  const auto key = ObjectKey::parse(std::string(DestinationMarker::kObjectKey));
  if (!key) return std::unexpected(key.error());
  // The answer has two layers: the outer one is a failed request, the inner one an absent object.
  // Only a proven absence may lead to the write below; a failed read returns, since a marker may
  // well be there.
  auto found = store.get_if_present(*key);
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found) {
    auto id = marker_id(**found);
    // A marker that is present but does not parse ends the connect. It is not replaced by a new
    // one.
    if (!id) return std::unexpected(std::move(id.error()));
    return MarkedIdentity{std::move(*id), {MarkerOutcome::Existing{}}};
  }

  // Kept until the end, to tell whether the marker read back is the one written here.
  std::string written = new_uuid_v4();
  auto marker = DestinationMarker::to_json(written);
  if (!marker) return std::unexpected(std::move(marker.error()));
  if (auto put = store.put(*key, bytes_of(*marker)); !put) {
    return std::unexpected(std::move(put.error()));
  }
  // Another connection may write its own marker around the same time, so the put alone does not
  // settle the identity. If this one writes A and B is read back, the destination is B, and the
  // outcome CreatedButDiffers carries A.
  auto back = store.get_if_present(*key);
  if (!back) return std::unexpected(std::move(back.error()));
  if (!*back) {
    return std::unexpected(svc_error::DestinationMarkerMalformed{std::string(kNotReadBack)});
  }
  auto id = marker_id(**back);
  if (!id) return std::unexpected(std::move(id.error()));
  if (*id == written) return MarkedIdentity{std::move(*id), {MarkerOutcome::Created{}}};
  return MarkedIdentity{std::move(*id), {MarkerOutcome::CreatedButDiffers{std::move(written)}}};
}

}  // namespace destination::object_store_kind_detail

// The addressing is not checked, as it is an enum with a default and cannot be blank.
bool ObjectStoreKind::is_usable(const Location& at) {
  using destination::object_store_kind_detail::not_blank;
  return not_blank(at.bucket) && not_blank(at.region) && not_blank(at.host);
}

// The same text for every location: it names all three fields and does not say which one is blank.
FixedText ObjectStoreKind::unusable_reason(const Location&) {
  return FixedText("bucket, region and host are all required");
}

// Only the first offending field is named. With a line break in both region and host, the answer
// speaks of the region.
std::optional<FixedText> ObjectStoreKind::control_character_refusal(const Location& at) {
  if (breaks_header_line(at.bucket)) {
    return FixedText("the bucket holds a line break or another control character");
  }
  if (breaks_header_line(at.region)) {
    return FixedText("the region holds a line break or another control character");
  }
  if (breaks_header_line(at.host)) {
    return FixedText("the host holds a line break or another control character");
  }
  return std::nullopt;
}

// The keys match the field names of ObjectStoreLocation::kRecord, so a change to one needs the
// same change in the other. The addressing is written as its word, not as the enum's number.
void ObjectStoreKind::write_row_fields(records::JsonWriter& writer, const Location& at) {
  writer.key("bucket");
  writer.string(at.bucket);
  writer.key("region");
  writer.string(at.region);
  writer.key("host");
  writer.string(at.host);
  writer.key("addressing");
  writer.string(word_of(at.addressing));
}

// Host "store" and bucket "photos" give "store/photos". The region is left out, so locations that
// differ only there read the same.
std::string ObjectStoreKind::location_text(const Location& at) { return at.host + "/" + at.bucket; }

SvcResult<destination_dispatch::FirstConnection<ObjectStoreKind::Connect>>
ObjectStoreKind::connect_first(BackupSession& session, std::string_view entry_id,
                               const Location& at, std::string run_id, std::string_view operation,
                               const HttpAgentSeams& agent_seams) {
  using namespace destination_dispatch;
  using destination::object_store_kind_detail::read_or_write_marker;
  // Emitted before the credential is read or the store contacted, so an attempt that fails later
  // still leaves its intent. It also has to come before run_id is moved into the capture below.
  audit_emit::emit_success(audit_emit::kBundleLifecycle, "backup_destination_open_intent",
                           {{"run_id", run_id},
                            {"entry_id", entry_id},
                            {"bucket", at.bucket},
                            {"host", at.host},
                            {"kind", kEventWord},
                            {"location", location_text(at)},
                            {"operation", operation}});
  // The first connection is the connect function's, under a provisional id
  // until the marker is read.
  ObjectStoreConnect captured{.destination_id = new_uuid_v4(),
                              .location = {at.bucket, at.region, at.host, at.addressing},
                              .entry_id = std::string(entry_id),
                              .run_id = std::move(run_id),
                              .session = &session,
                              .agent_seams = agent_seams};
  // Takes the capture by const reference, so the same capture can be completed and returned
  // afterwards. Connecting through the shared function means the first connection passes the same
  // checks as later ones.
  auto first = connect_object_store(captured);
  if (!first) return std::unexpected(std::move(first.error()));
  auto marked = read_or_write_marker(*first);
  // connect_object_store bound the run. Unbinding before the result is looked at covers both the
  // failed and the successful marker step.
  first->unbind_run();
  if (!marked) return std::unexpected(std::move(marked.error()));
  // Replaces the provisional id, so transports made from this capture later carry the marker's
  // identity.
  captured.destination_id = std::move(marked->destination_id);
  std::string host = transport::strip_https(first->base_url());
  return FirstConnection<Connect>{std::move(captured), std::move(host), std::move(marked->outcome)};
}

SvcResult<ObjectStoreTransport> destination_dispatch::connect_object_store(
    const ObjectStoreConnect& captured) {
  // Read on every call and not held in the capture, so a key replaced or removed in the store
  // takes effect at the next connect.
  auto credential =
      load_object_store_credential(captured.session->credential_store(), captured.entry_id);
  if (!credential) return std::unexpected(std::move(credential.error()));
  // The credential is moved from here on; a stored key that from_stored turns down ends the
  // connect before any transport is made.
  auto key = SecretAccessKey::from_stored(std::move(*credential));
  if (!key) return std::unexpected(std::move(key.error()));
  auto made =
      ObjectStoreTransport::create(captured.destination_id, captured.location, std::move(*key),
                                   transport::build_http_agent(captured.agent_seams));
  if (!made) return std::unexpected(std::move(made.error()));
  // Bound only once the transport exists, so every transport returned from here carries the run id
  // of its capture.
  made->bind_run(captured.run_id);
  return made;
}

SvcResult<ObjectStoreCredential> destination_dispatch::load_object_store_credential(
    DestinationCredentialStore& store, std::string_view entry_id) {
  // The same read as ObjectStoreKind::read_secret, but turned into a service result that a connect
  // can pass on.
  return stored_or_missing(store.get_object_store_credential(entry_id), entry_id, {});
}

}  // namespace qm
