// ObjectStoreTransport: the object interface over one bucket of an
// S3-compatible store. Every member is one or a few HTTPS requests, each
// signed with Signature Version 4, bounded in time, tried up to three times
// and recorded by three audit events:
//
//   backup_transport_intent     (INFO)  before each attempt is sent
//   backup_transport_completed  (INFO)  an answer came, whatever its status
//   backup_transport_failed     (WARN)  an attempt failed, or the call ran
//                                       out of time before it
//
// on "quillmark.bundle_lifecycle" and "quillmark.bundle_lifecycle_failed",
// each with op, run_id, destination_id, method, host, key and attempt. No
// request is made and no event written while no run is bound; the run id
// goes into the events only, never to the store.
//
// Failures of an exchange are DestinationUnavailable with the reason word
// (TransportErrorKind); refusals of the store are s3_error::to_service_error
// with the key; 404 is DestinationObjectMissing for get and put, none for
// head and success for delete_object, except a 404 whose error document
// says NoSuchBucket (s3_error::bucket_missing), which is DestinationUnavailable
// "s3_no_such_bucket" for every member but head (its answer has no body).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backup/format/object_store_credential.h"
#include "backup/objects/byte_stream.h"
#include "backup/objects/object_interface.h"
#include "backup/objects/object_key.h"
#include "backup/transport/endpoint.h"
#include "backup/transport/http_agent.h"
#include "backup/transport/run_slot.h"
#include "backup/transport/s3_error.h"
#include "backup/transport/sigv4.h"
#include "backup/transport/transport_limits.h"
#include "errors/error.h"
#include "platform/clock.h"

namespace qm {

// The body of one request.
struct ObjectStoreBody {
  struct Empty {};
  struct Bytes {
    std::span<const std::uint8_t> bytes;  // the caller's, alive for the call
  };
  // A body read afresh, from its first byte, for every attempt.
  struct Reopenable {
    std::uint64_t length = 0;
    std::function<IoResult<std::unique_ptr<ByteReader>>()> open;
  };
  std::variant<Empty, Bytes, Reopenable> kind;

  std::uint64_t length() const;
};

// How the transport keeps time: its limits, the clock of its signatures and
// elapsed times, and how it pauses between attempts. Tests shorten the
// limits and record the pauses.
struct ObjectStoreTiming {
  TransportLimits limits;
  const Clock* clock = &system_clock();
  Sleeper sleep = thread_sleeper();
};

class ObjectStoreTransport {
 public:
  using TextPair = sigv4::TextPair;

  // Refuses, as DestinationUnavailable, in this order: "bucket name is
  // empty", "region is empty"; a character a header line cannot carry
  // (platform breaks_header_line) in the bucket, the region or the endpoint
  // ("bucket name", "region", "destination endpoint" followed by " holds a
  // line break or another control character"); for
  // virtual-hosted addressing a bucket that
  // cannot be a host label ("bucket name is not DNS-safe; use path-style
  // addressing"); then an endpoint that is not https ("destination endpoint
  // is not https") or not a bare host ("destination endpoint is not a bare
  // host"). The credential's secret is zeroed when a refusal drops it.
  static SvcResult<ObjectStoreTransport> create(std::string destination_id,
                                                const ObjectStoreLocation& location,
                                                SecretAccessKey credential,
                                                std::shared_ptr<HttpAgent> agent,
                                                ObjectStoreTiming timing = {});

  // One signed request with its attempts, answering whatever status the
  // store gave. `path` is already encoded (object_path). A 2xx body is
  // buffered up to `buffer_limit` bytes, any other up to kErrorBodyLimit;
  // beyond that the call fails "response_too_large".
  SvcResult<ObjectStoreResponse> send(HttpMethod method, std::string_view path,
                                      std::span<const TextPair> query,
                                      const sigv4::PayloadHash& payload,
                                      const ObjectStoreBody& body,
                                      std::uint64_t buffer_limit = kBufferedObjectLimit) const;

  // Above kBufferedObjectLimit: "response_too_large" (get_to_sink streams).
  SvcResult<std::vector<std::uint8_t>> get(const ObjectKey& key) const;
  // Above kObjectSizeLimit: DestinationObjectTooLarge before any request.
  SvcResult<void> put(const ObjectKey& key, std::span<const std::uint8_t> body) const;
  // The size from the answer's Content-Length; none on 404; without a
  // readable length "destination reported no usable object size".
  SvcResult<std::optional<ObjectMeta>> head(const ObjectKey& key) const;
  // Every object under `prefix`, page by page (at most 1000 pages of 1000),
  // each page at most kListingPageBytesLimit and the whole listing at most
  // kListingEntryLimit entries, else "response_too_large".
  SvcResult<std::vector<ObjectMeta>> list(std::string_view prefix) const;
  SvcResult<void> delete_object(const ObjectKey& key) const;
  // Streams the object into `sink` in pieces of at most 64 KiB and answers
  // the bytes delivered. A failure after the sink took a byte is
  // "stream_interrupted" and is not retried.
  SvcResult<std::uint64_t> get_to_sink(const ObjectKey& key, ByteSink& sink) const;
  // Spools the reader (exactly `declared_length` bytes) to a private
  // temporary file, then uploads it, reading it afresh for each attempt. A
  // reader that carries a stop (ByteReader::stop) ends the upload at the
  // spool's next piece once it is set, or while it drains, with
  // "stream_interrupted", not tried again.
  SvcResult<void> put_stream(const ObjectKey& key, ByteReader& reader,
                             std::uint64_t declared_length) const;
  // The object, or none when a head finds it absent.
  SvcResult<std::optional<std::vector<std::uint8_t>>> get_if_present(const ObjectKey& key) const;

  void bind_run(std::string run_id) const;
  void unbind_run() const;
  std::optional<std::string> current_run_id() const;

  // "/" + bucket (path style) or "" (virtual-hosted), then "/" + key, each
  // encoded with slashes kept: the request path, the signed path and the
  // events' key.
  std::string object_path(const ObjectKey& key) const;
  const std::string& base_url() const { return base_url_; }
  // The id of the destination this store is, as its audit events name it.
  const std::string& destination_id() const { return destination_id_; }
  const TransportLimits& limits() const { return timing_.limits; }

 private:
  // What one call sends, for every attempt.
  struct Call {
    HttpMethod method = HttpMethod::Get;
    std::string_view path;
    std::span<const TextPair> query;
    const sigv4::PayloadHash* payload = nullptr;  // none: the empty body's
    const ObjectStoreBody* body = nullptr;        // none: Empty
    // Streamed downloads: a 2xx body goes here, and the completed events
    // report no buffered bytes.
    ByteSink* sink = nullptr;
    // The most bytes of a buffered 2xx body.
    std::uint64_t buffer_limit = kBufferedObjectLimit;
  };

  ObjectStoreTransport(std::string destination_id, std::string base_url, std::string path_prefix,
                       std::string region, SecretAccessKey credential,
                       std::shared_ptr<HttpAgent> agent, ObjectStoreTiming timing);

  SvcResult<ObjectStoreResponse> run_attempts(const Call& call) const;
  std::string host() const;

  std::string destination_id_;
  std::string base_url_;
  std::string path_prefix_;
  std::string region_;
  SecretAccessKey credential_;
  ObjectStoreTiming timing_;
  std::shared_ptr<HttpAgent> agent_;
  std::unique_ptr<RunSlot> run_slot_ = std::make_unique<RunSlot>();
};

namespace object_store {

// The checks of a buffered answer: a 3xx "redirect_refused"; except for
// HEAD, a declared Content-Length above kObjectSizeLimit
// "response_too_large" and a body shorter than it "short_read". An
// unreadable Content-Length counts as none.
std::expected<ObjectStoreResponse, TransportErrorKind> read_response(HttpMethod method,
                                                                     ObjectStoreResponse response);

// The first Content-Length of the answer, read as decimal_size reads it.
std::optional<std::uint64_t> declared_length(const ObjectStoreResponse& response);

}  // namespace object_store

static_assert(BackupTransport<ObjectStoreTransport>);
static_assert(DeletesObjects<ObjectStoreTransport>);
static_assert(BindsRun<ObjectStoreTransport>);

}  // namespace qm
