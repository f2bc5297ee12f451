// HostTransport: the object interface over a paired host, a computer that
// runs quillmark-host. Every member is one signed request to a route under
// "/backup/" (host_routes on the host's side), sent through the pinned
// exchange of host_http.h:
//
//   get, get_to_sink   GET  /backup/object/get/<key>
//   put, put_stream    POST /backup/object/put/<key>      (octet-stream)
//   head               GET  /backup/object/head/<key>     HeadReply
//   list               POST /backup/object/list           ListReply
//   delete_object      POST /backup/object/delete/<key>
//   space              GET  /backup/space                 SpaceReply
//
// Each attempt is signed afresh (Quillmark1-HMAC-SHA256, a new timestamp and
// nonce) and carries the bound run in "x-quillmark-run". GET routes are tried
// up to three times (on timeout, connection, 503 and 504); POST routes once,
// since the host may have acted on a request whose answer was lost. The
// attempts leave the transport events of transport_attempts.h. Nothing is
// sent, and no event written, while no run is bound.
//
// Failures: an exchange that failed is DestinationUnavailable with its
// reason word; a status outside 200 to 299 is host_error::from_status; a 2xx
// reply that does not read is DestinationUnavailable
// "host_{head,list,space}_reply_unreadable". Neither the shared secret nor
// the Authorization value reaches an event or an error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "backup/format/secret_bytes.h"
#include "backup/objects/byte_stream.h"
#include "backup/objects/object_interface.h"
#include "backup/objects/object_key.h"
#include "backup/transport/host_http.h"
#include "backup/transport/host_tls.h"
#include "backup/transport/run_slot.h"
#include "backup/transport/transport_limits.h"
#include "errors/error.h"
#include "platform/clock.h"
#include "platform/sha256.h"

namespace qm {

// How the transport keeps time: its limits, the clock of its signatures and
// elapsed times, and how it pauses between attempts. Tests shorten the
// limits and record the pauses.
struct HostTiming {
  TransportLimits limits = paired_host_limits();
  const Clock* clock = &system_clock();
  Sleeper sleep = thread_sleeper();
};

// What the signature covers of a body: its bytes (hashed when signing), or
// the SHA-256 of a body computed elsewhere (a spooled upload).
using HostSignedBody = std::variant<std::span<const std::uint8_t>, Sha256Digest>;

// What opening a host found of its identity marker.
struct MarkerOutcome {
  struct Existing {};  // the marker was there
  struct Created {};   // this call wrote it and read back the same identity
  // This call wrote `written`, but the marker read back names another
  // identity (another client's, written at the same moment), which wins.
  struct CreatedButDiffers {
    std::string written;
  };
  std::variant<Existing, Created, CreatedButDiffers> value;
};

class HostTransport {
 public:
  // The address goes through transport::endpoint_base_url: "http://" is
  // refused as DestinationUnavailable "endpoint_insecure"; an empty text,
  // another scheme or a path as "endpoint_invalid". Whether the rest is an
  // IP literal and a port is judged by each request, so a host name is
  // accepted here and every request fails "endpoint_invalid".
  static SvcResult<HostTransport> create(std::string_view address, SecretBytes shared_secret,
                                         std::string destination_id,
                                         std::shared_ptr<const HostTlsConfig> tls,
                                         HostTiming timing = {});

  // Opens a paired host: builds the transport under a placeholder id, binds
  // `run_id`, reads the marker ".quillmark-backup-destination.json" (or
  // writes a new identity and reads it back) and takes its id; the run is
  // unbound again on every path. Fails with the first failure; a marker
  // that does not read is DestinationMarkerMalformed.
  static SvcResult<std::pair<HostTransport, MarkerOutcome>> ensure_marker(
      std::string_view address, SecretBytes shared_secret, std::shared_ptr<const HostTlsConfig> tls,
      std::string run_id, HostTiming timing = {});

  // One signed request (GET or POST) with its attempts, answering whatever
  // status the host gave.
  SvcResult<HostResponse> send(HostMethod method, std::string_view path,
                               const HostRequestBody& body, const HostSignedBody& signed_body,
                               std::string_view content_type) const;

  // Above kBufferedObjectLimit: "response_too_large" (get_to_sink streams).
  SvcResult<std::vector<std::uint8_t>> get(const ObjectKey& key) const;
  // Above kObjectSizeLimit: DestinationObjectTooLarge before any request.
  SvcResult<void> put(const ObjectKey& key, std::span<const std::uint8_t> body) const;
  // None when the host says the object is not there.
  SvcResult<std::optional<ObjectMeta>> head(const ObjectKey& key) const;
  // The host's entries in its order; a key that breaks a key rule fails the
  // whole listing with DestinationKeyInvalid. A reply above
  // kListingBytesLimit, or of more than kListingEntryLimit entries, is
  // "response_too_large".
  SvcResult<std::vector<ObjectMeta>> list(std::string_view prefix) const;
  SvcResult<void> delete_object(const ObjectKey& key) const;
  // Streams the object into `sink` in pieces of at most 64 KiB; answers the
  // bytes delivered. A failure after the sink took a byte is
  // "stream_interrupted" and is not retried.
  SvcResult<std::uint64_t> get_to_sink(const ObjectKey& key, ByteSink& sink) const;
  // Spools the reader (exactly `declared_length` bytes) to a private
  // temporary file for its length and digest, then uploads that file.
  //
  // An upload (put or put_stream) whose connection broke asks the host's
  // space once before it answers: a host that refuses a body for space
  // answers at once and stops reading, so this side may see only a reset or
  // a broken pipe. Too little room for the body is
  // DestinationInsufficientSpace with the host's figures; otherwise the
  // failure stands. A reader that carries a stop (ByteReader::stop) ends the
  // upload at the spool's next piece once it is set, and nothing more is
  // asked.
  SvcResult<void> put_stream(const ObjectKey& key, ByteReader& reader,
                             std::uint64_t declared_length) const;
  // The bytes the host can still take, and those it keeps in reserve.
  SvcResult<std::pair<std::uint64_t, std::uint64_t>> space() const;

  void bind_run(std::string run_id) const { run_slot_->bind(std::move(run_id)); }
  void unbind_run() const { run_slot_->unbind(); }
  std::optional<std::string> current_run_id() const { return run_slot_->current(); }

  // "https://" and the address as given.
  const std::string& endpoint() const { return endpoint_; }
  // The destination's identity as its events name it: the marker's, or the
  // id the transport was built with until ensure_marker read one.
  const std::string& destination_id() const { return destination_id_; }
  const TransportLimits& limits() const { return timing_.limits; }

 private:
  HostTransport(std::string endpoint, SecretBytes shared_secret, std::string destination_id,
                std::shared_ptr<const HostTlsConfig> tls, HostTiming timing);

  // send, with a 2xx body streamed into `sink` when one is given.
  SvcResult<HostResponse> run_attempts(HostMethod method, std::string_view path,
                                       const HostRequestBody& body,
                                       const HostSignedBody& signed_body,
                                       std::string_view content_type, ByteSink* sink) const;
  // An upload's failure of `length` bytes, told by the host's space when
  // its connection broke (put_stream).
  SvcFileError upload_failure(SvcFileError failure, std::uint64_t length) const;
  // The marker steps of ensure_marker, with the run bound.
  SvcResult<MarkerOutcome> read_or_write_marker();

  std::string endpoint_;
  SecretBytes shared_secret_;
  std::string destination_id_;
  HostTiming timing_;
  std::shared_ptr<const HostTlsConfig> tls_;
  std::unique_ptr<RunSlot> run_slot_ = std::make_unique<RunSlot>();
};

namespace host_error {

// The service error of a status outside 200 to 299 (none inside it):
//   400 "host_rejected_request"   401 "host_refused_signature"
//   404 DestinationObjectMissing when `key` is given and the body says
//       "object_missing"; otherwise "host_no_such_route"
//   405 "host_no_such_route"      413 DestinationObjectTooLarge {0, 2^31}
//   422 "host_refused_operation"  503 "host_not_a_destination"
//   507 DestinationInsufficientSpace {required, available} with the figures
//       of the body, short of file entries when it says so ("short_of":
//       "file_entries"), {0, 0} when it has none; with the code
//       "pairing_not_recorded": DestinationPairingNotRecorded, out of space
//   any other "host_failed"; with the code "pairing_not_recorded":
//       DestinationPairingNotRecorded
// The words are carried by DestinationUnavailable, with the status
// (a RefusedStatus cause).
SvcResult<void> from_status(std::uint16_t status, std::span<const std::uint8_t> body,
                            std::optional<std::string_view> key);

// DestinationUnavailable carrying `message`.
SvcFileError unavailable(std::string_view message);

}  // namespace host_error

static_assert(BackupTransport<HostTransport>);
static_assert(DeletesObjects<HostTransport>);
static_assert(BindsRun<HostTransport>);

}  // namespace qm
