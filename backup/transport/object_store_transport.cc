/*
 * Turns operations on objects into signed HTTPS requests to an S3-style store, and the answers
 * into results or service errors. The members build a path with object_path and go through send,
 * which fills a Call for run_attempts; there an attempt gets a signature, a fresh body reader and
 * a time pace before the agent exchanges it. read_response checks a buffered answer before the
 * calling member judges its status. create checks the location before a transport exists, and a
 * run has to be bound with bind_run before requests, since run_attempts refuses to send without
 * one.
 */
#include "backup/transport/object_store_transport.h"

#include <algorithm>

#include "backup/objects/errors/destination.h"
#include "backup/transport/decimal_size.h"
#include "backup/transport/transport_attempts.h"
#include "platform/text.h"
#include "toolkit/log.h"

namespace qm {
namespace object_store_transport_detail {

using std::chrono::milliseconds;

constexpr std::string_view kNoUsableSize = "destination reported no usable object size";

SvcFileError unavailable(std::string_view reason) {
  return svc_error::DestinationUnavailable{std::string(reason)};
}

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// A streamed answer holds a count and not bytes, and gives 0 here.
std::uint64_t buffered_bytes(const ObjectStoreResponse& response) {
  const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&response.body);
  return bytes ? bytes->size() : 0;
}

// The reader of one attempt's body, or nothing for a body-less request.
struct AttemptBody {
  // Owns the reader for as long as the attempt lasts, because HttpExchange keeps just a raw
  // pointer to it. Null, with length 0, when the request has no body.
  std::unique_ptr<ByteReader> reader;
  std::uint64_t length = 0;
};

// Called anew for each attempt, so a retry reads from the first byte and not from where the failed
// attempt stopped.
IoResult<AttemptBody> open_body(const ObjectStoreBody& body) {
  return std::visit(
      [](const auto& kind) -> IoResult<AttemptBody> {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, ObjectStoreBody::Empty>) {
          return AttemptBody{};
        } else if constexpr (std::is_same_v<Kind, ObjectStoreBody::Bytes>) {
          return AttemptBody{std::make_unique<SpanReader>(kind.bytes), kind.bytes.size()};
        } else {
          // Opening can fail, for instance when a spooled upload's stop was set between attempts;
          // the error is passed on before any request is made.
          auto reader = kind.open();
          if (!reader) return std::unexpected(reader.error());
          return AttemptBody{std::move(*reader), kind.length};
        }
      },
      body.kind);
}

}  // namespace object_store_transport_detail

// For a body that is opened on demand this is the length its maker declared; nothing is opened or
// read to find it.
std::uint64_t ObjectStoreBody::length() const {
  return std::visit(
      [](const auto& kind) -> std::uint64_t {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, Empty>) {
          return 0;
        } else if constexpr (std::is_same_v<Kind, Bytes>) {
          return kind.bytes.size();
        } else {
          return kind.length;
        }
      },
      kind);
}

// --- construction ----------------------------------------------------------

ObjectStoreTransport::ObjectStoreTransport(std::string destination_id, std::string base_url,
                                           std::string path_prefix, std::string region,
                                           SecretAccessKey credential,
                                           std::shared_ptr<HttpAgent> agent,
                                           ObjectStoreTiming timing)
    : destination_id_(std::move(destination_id)),
      base_url_(std::move(base_url)),
      path_prefix_(std::move(path_prefix)),
      region_(std::move(region)),
      credential_(std::move(credential)),
      timing_(std::move(timing)),
      agent_(std::move(agent)) {}

// Both addressing styles end in a base URL and a path prefix. With path style the endpoint stays
// the host and bucket "bkt" becomes the prefix "/bkt"; otherwise the bucket is put in front of the
// endpoint's host name and the prefix stays empty. Each refusal comes back as
// DestinationUnavailable with its reason.
SvcResult<ObjectStoreTransport> ObjectStoreTransport::create(std::string destination_id,
                                                             const ObjectStoreLocation& location,
                                                             SecretAccessKey credential,
                                                             std::shared_ptr<HttpAgent> agent,
                                                             ObjectStoreTiming timing) {
  using namespace object_store_transport_detail;
  if (location.bucket.empty()) return std::unexpected(unavailable("bucket name is empty"));
  if (location.region.empty()) return std::unexpected(unavailable("region is empty"));
  // Each of these reaches a request's head (Host, Authorization): a line
  // break would add lines to it.
  if (breaks_header_line(location.bucket)) {
    return std::unexpected(
        unavailable("bucket name holds a line break or another control character"));
  }
  if (breaks_header_line(location.region)) {
    return std::unexpected(unavailable("region holds a line break or another control character"));
  }
  if (breaks_header_line(location.endpoint)) {
    return std::unexpected(
        unavailable("destination endpoint holds a line break or another control character"));
  }
  const bool path_style = location.addressing == ObjectStoreAddressing::Path;
  // Only here does the bucket become part of a host name; in a path it is percent-encoded, so the
  // DNS rule does not apply.
  if (!path_style && !bucket_is_dns_safe(location.bucket)) {
    return std::unexpected(unavailable("bucket name is not DNS-safe; use path-style addressing"));
  }
  // The endpoint is judged as written before the bucket is joined to it, so
  // that "http://" reads as insecure whatever the addressing.
  auto written = transport::endpoint_base_url(location.endpoint);
  auto base_url = path_style || !written
                      ? std::move(written)
                      : transport::endpoint_base_url(location.bucket + "." +
                                                     transport::strip_https(location.endpoint));
  // Catches both a refusal of the endpoint as written and one of the joined name.
  if (!base_url) {
    return std::unexpected(unavailable(base_url.error().kind == EndpointRejected::Kind::Insecure
                                           ? "destination endpoint is not https"
                                           : "destination endpoint is not a bare host"));
  }
  // Encoded once, here: object_path, the URL and the signature then all use the prefix as it
  // stands.
  std::string prefix = path_style ? "/" + sigv4::uri_encode(location.bucket, true) : "";
  return ObjectStoreTransport(std::move(destination_id), std::move(*base_url), std::move(prefix),
                              location.region, std::move(credential), std::move(agent),
                              std::move(timing));
}

// --- the run slot ------------------------------------------------------------

void ObjectStoreTransport::bind_run(std::string run_id) const {
  run_slot_->bind(std::move(run_id));
}

// From here on run_attempts refuses new requests until another run is bound.
void ObjectStoreTransport::unbind_run() const { run_slot_->unbind(); }

std::optional<std::string> ObjectStoreTransport::current_run_id() const {
  return run_slot_->current();
}

// --- requests ----------------------------------------------------------------

std::string ObjectStoreTransport::object_path(const ObjectKey& key) const {
  return path_prefix_ + "/" + sigv4::uri_encode(key.text(), true);
}

// The name that is both signed and sent as the host header, taken from the base URL so that it
// includes the bucket when that is part of the host.
std::string ObjectStoreTransport::host() const { return transport::strip_https(base_url_); }

// The Call holds pointers and views to the arguments. That works because run_attempts finishes
// before send returns, and temporaries such as `{}` in a caller live until that call is over. No
// sink is set, so answers are buffered up to `buffer_limit`.
SvcResult<ObjectStoreResponse> ObjectStoreTransport::send(HttpMethod method, std::string_view path,
                                                          std::span<const TextPair> query,
                                                          const sigv4::PayloadHash& payload,
                                                          const ObjectStoreBody& body,
                                                          std::uint64_t buffer_limit) const {
  Call call;
  call.buffer_limit = buffer_limit;
  call.method = method;
  call.path = path;
  call.query = query;
  call.payload = &payload;
  call.body = &body;
  return run_attempts(call);
}

// Prepares once what all attempts share (run, URL, host, body and payload), then hands three
// functions to transport_attempts::run: `sign` makes the signature, `attempt` does one exchange
// with it, and `describe` gives the figures for the log.
SvcResult<ObjectStoreResponse> ObjectStoreTransport::run_attempts(const Call& call) const {
  using namespace object_store_transport_detail;
  // Read once, so that all attempts of this call are reported under the same run even if another
  // is bound meanwhile.
  const auto run_id = current_run_id();
  if (!run_id) return std::unexpected(unavailable(object_interface::kNoRunBound));

  const std::string host_name = host();
  const Clock& clock = *timing_.clock;
  const TransportEvents events{*run_id,   destination_id_, word_of(call.method),
                               host_name, call.path,       clock.now_monotonic(),
                               &clock};
  const std::vector<TextPair> signed_headers{{"host", host_name}};
  std::string url = base_url_ + std::string(call.path);
  // The URL carries the canonical form of the query, sorted and percent-encoded, because the store
  // computes the signature over that same form.
  if (!call.query.empty()) url += "?" + sigv4::canonical_query(call.query);
  // Named locals, since `body` and `payload` are references and must stay valid through the last
  // attempt.
  const ObjectStoreBody empty_body;
  const ObjectStoreBody& body = call.body ? *call.body : empty_body;
  const sigv4::PayloadHash empty_payload = sigv4::Sha256Of{};
  const sigv4::PayloadHash& payload = call.payload ? *call.payload : empty_payload;

  // Written by `sign` and read by `attempt` without a check, so a successful signing has to come
  // before the first exchange.
  std::optional<sigv4::SignedRequest> signature;
  // Reads the clock at each call, so a request signed again after a wait carries a current
  // timestamp; it is cut to whole seconds, the precision of a SigV4 date.
  const auto sign = [&](int) {
    sigv4::SigningRequest signing{
        .method = std::string(word_of(call.method)),
        .path = std::string(call.path),
        .query = {call.query.begin(), call.query.end()},
        .headers = signed_headers,
        .payload = payload,
        .region = region_,
        .timestamp = std::chrono::floor<std::chrono::seconds>(clock.now_utc())};
    auto signed_request =
        sigv4::sign_request(signing, credential_.access_key_id(), credential_.secret());
    // A failed signing leaves `signature` untouched and is reported as false.
    if (!signed_request) return false;
    signature = std::move(*signed_request);
    return true;
  };
  // One exchange within `limit`. Returns the outcome together with the time its bytes earned, on
  // success and on failure alike.
  const auto attempt = [&](milliseconds limit) -> AttemptOutcome<ObjectStoreResponse> {
    HttpExchange exchange{.method = call.method, .url = url, .headers = signed_headers};
    // The store checks the signature against what it receives, so the headers added by signing
    // must all be sent, unchanged.
    for (const auto& header : signature->added_headers) exchange.headers.push_back(header);
    exchange.headers.emplace_back("authorization", signature->authorization);
    exchange.sink = call.sink;
    exchange.buffer_limit = call.buffer_limit;
    auto attempt_body = open_body(body);
    // No exchange took place, so there is no earned time to return.
    if (!attempt_body) return {std::unexpected(TransportErrorKind::Connection)};
    // Borrowed from `attempt_body`, which lives until the end of this attempt.
    exchange.body = attempt_body->reader.get();
    exchange.body_length = attempt_body->length;
    // A new pace for each attempt: bytes moved by an earlier one earn nothing here.
    AttemptPace pace(timing_.limits, limit);
    auto outcome = agent_->exchange(exchange, pace);
    if (!outcome) {
      // Once the sink has taken bytes the original kind is replaced, because repeating the
      // download would hand it the beginning twice. A time-out after 1 delivered byte becomes
      // StreamInterrupted; after 0 bytes it stays a time-out.
      return {std::unexpected(outcome.error().delivered > 0 ? TransportErrorKind::StreamInterrupted
                                                            : outcome.error().kind),
              pace.earned()};
    }
    // The body went to the sink and only its count is left, so the length checks of read_response
    // have no bytes to look at.
    if (!std::holds_alternative<std::vector<std::uint8_t>>(outcome->body)) {
      return {std::move(*outcome), pace.earned()};
    }
    return {object_store::read_response(call.method, std::move(*outcome)), pace.earned()};
  };
  const auto describe = [&](const ObjectStoreResponse& answer) {
    // A call with a sink gives 0 even when a refusal's body was buffered.
    return std::pair<std::uint16_t, std::uint64_t>(answer.status,
                                                   call.sink ? 0 : buffered_bytes(answer));
  };
  const AttemptPlan plan{&timing_.limits, &timing_.sleep};
  return transport_attempts::run<ObjectStoreResponse>(plan, events, sign, attempt, describe);
}

// --- the buffered answer ----------------------------------------------------

std::optional<std::uint64_t> object_store::declared_length(const ObjectStoreResponse& response) {
  // Names are compared in lower case, as HTTP header names ignore case. The first Content-Length
  // decides, even if its value is no usable size.
  for (const auto& [name, value] : response.headers) {
    if (ascii_lower(name) == "content-length") return transport::decimal_size(value);
  }
  return std::nullopt;
}

// The order matters: redirects are refused whatever the method, HEAD leaves before the length
// checks, and the size limit is tested before completeness.
std::expected<ObjectStoreResponse, TransportErrorKind> object_store::read_response(
    HttpMethod method, ObjectStoreResponse response) {
  if (response.status >= 300 && response.status <= 399) {
    return std::unexpected(TransportErrorKind::RedirectRefused);
  }
  // A HEAD answer declares the object's length but brings no body: 5,000 declared and 0 received
  // would otherwise count as a short read.
  if (method == HttpMethod::Head) return response;
  const auto declared = declared_length(response);
  if (declared && *declared > kObjectSizeLimit) {
    return std::unexpected(TransportErrorKind::ResponseTooLarge);
  }
  const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&response.body);
  if (bytes && bytes->size() > kObjectSizeLimit) {
    return std::unexpected(TransportErrorKind::ResponseTooLarge);
  }
  // With 100 bytes declared and 60 received the answer is refused as cut short. Without a declared
  // length there is nothing to compare with, and the body is taken as it came.
  if (bytes && declared && bytes->size() < *declared) {
    return std::unexpected(TransportErrorKind::ShortRead);
  }
  return response;
}

// --- the object members -------------------------------------------------------

SvcResult<std::vector<std::uint8_t>> ObjectStoreTransport::get(const ObjectKey& key) const {
  const std::string path = object_path(key);
  auto response = send(HttpMethod::Get, path, {}, sigv4::Sha256Of{}, {});
  if (!response) return std::unexpected(std::move(response.error()));
  if (auto accepted = s3_error::check_status(*response, key.text()); !accepted) {
    return std::unexpected(std::move(accepted.error()));
  }
  // The variant holds bytes because send gave no sink; they are moved out, so a large object is
  // not copied.
  return std::move(std::get<std::vector<std::uint8_t>>(response->body));
}

// The size is checked before the body is hashed or sent. The body is read from the caller's
// memory, which has to stay unchanged until the call returns, retries included.
SvcResult<void> ObjectStoreTransport::put(const ObjectKey& key,
                                          std::span<const std::uint8_t> body) const {
  if (auto fits = object_interface::check_size(body.size()); !fits) return fits;
  const std::string path = object_path(key);
  auto response = send(HttpMethod::Put, path, {}, sigv4::Sha256Of{body},
                       ObjectStoreBody{ObjectStoreBody::Bytes{body}});
  if (!response) return std::unexpected(std::move(response.error()));
  return s3_error::check_status(*response, key.text());
}

// Gives the object's size without its content. A 404 is an empty result and not an error; as a
// HEAD answer has no body, there is no error code to look at for that status.
SvcResult<std::optional<ObjectMeta>> ObjectStoreTransport::head(const ObjectKey& key) const {
  const std::string path = object_path(key);
  auto response = send(HttpMethod::Head, path, {}, sigv4::Sha256Of{}, {});
  if (!response) return std::unexpected(std::move(response.error()));
  if (response->status == 404) return std::nullopt;
  if (!object_store_transport_detail::is_success(response->status)) {
    return std::unexpected(s3_error::to_service_error(*response, key.text()));
  }
  // Empty both for a missing Content-Length and for one that is no usable number; either is an
  // error, so a size of 0 always means that 0 was declared.
  const auto size = object_store::declared_length(*response);
  if (!size)
    return std::unexpected(
        object_store_transport_detail::unavailable(object_store_transport_detail::kNoUsableSize));
  return ObjectMeta{.key = key.text(), .sha256 = std::nullopt, .size = *size};
}

// Deleting twice succeeds both times, so a retry after a lost answer does no harm.
SvcResult<void> ObjectStoreTransport::delete_object(const ObjectKey& key) const {
  const std::string path = object_path(key);
  auto response = send(HttpMethod::Delete, path, {}, sigv4::Sha256Of{}, {});
  if (!response) return std::unexpected(std::move(response.error()));
  // A key already gone is deleted; a bucket gone is not a destination.
  if ((response->status == 404 && !s3_error::bucket_missing(*response)) ||
      object_store_transport_detail::is_success(response->status))
    return {};
  // Takes a 404 whose body names a missing bucket as well as the other refusals.
  return std::unexpected(s3_error::to_service_error(*response, key.text()));
}

// Asks head first, so an absent key ends as an empty result without a download; a key that is
// there costs a second request.
SvcResult<std::optional<std::vector<std::uint8_t>>> ObjectStoreTransport::get_if_present(
    const ObjectKey& key) const {
  auto meta = head(key);
  if (!meta) return std::unexpected(std::move(meta.error()));
  // `meta` is a result around an optional: the line above dealt with failure, this one deals with
  // absence.
  if (!*meta) return std::nullopt;
  auto bytes = get(key);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::move(*bytes);
}

}  // namespace qm
