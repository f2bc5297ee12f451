/*
 * Carries object reads, writes, listings, deletions and space queries to a paired host as signed
 * HTTPS requests, and turns the answers into values or service errors. An operation builds its
 * route, goes through send or, for a streamed download, straight to run_attempts, and has the
 * status judged before it reads the reply. run_attempts does the shared work: it takes the bound
 * run, hashes the body and hands the retry loop the callbacks that sign and exchange. A failed
 * upload gets one more step, a query of the host's space when the connection broke. A run has to
 * be bound before any request, since without one the operations fail and send nothing.
 */
#include "backup/transport/host_transport.h"

#include <algorithm>

#include "backup/objects/counting_writer.h"
#include "backup/objects/destination_spool.h"
#include "backup/objects/errors/destination.h"
#include "backup/transport/endpoint.h"
#include "backup/transport/host_replies.h"
#include "backup/transport/host_signature.h"
#include "backup/transport/spool_reader.h"
#include "backup/transport/transport_attempts.h"
#include "platform/hex.h"
#include "platform/uuid.h"

namespace qm {
namespace host_transport_detail {

using std::chrono::milliseconds;

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kOctets = "application/octet-stream";
// The routes that end in a slash are prefixes to which a key's text is appended. The list route is
// used whole, and run_attempts also compares the path with it to choose the reply limit.
constexpr std::string_view kGetRoute = "/backup/object/get/";
constexpr std::string_view kPutRoute = "/backup/object/put/";
constexpr std::string_view kHeadRoute = "/backup/object/head/";
constexpr std::string_view kDeleteRoute = "/backup/object/delete/";
constexpr std::string_view kListRoute = "/backup/object/list";

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// The SHA-256 the signature names, as 64 lower-case hexadecimal digits.
std::string body_digest(const HostSignedBody& signed_body) {
  // A spooled upload arrives with its digest already computed, so its bytes are not read again
  // just to be signed.
  if (const auto* digest = std::get_if<Sha256Digest>(&signed_body)) return to_hex(*digest);
  const auto bytes = std::get<std::span<const std::uint8_t>>(signed_body);
  return sha256_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The span views the response's own buffer, so the response must outlive it. A missing body
// becomes an empty span, which lets the reply readers take either case.
std::span<const std::uint8_t> body_of(const HostResponse& response) {
  return response.body ? std::span<const std::uint8_t>(*response.body)
                       : std::span<const std::uint8_t>();
}

// The reply of a member, its status judged: the response itself for 2xx.
SvcResult<HostResponse> judged(SvcResult<HostResponse> response,
                               std::optional<std::string_view> key) {
  // A failed exchange has no status to judge and passes through unchanged, so callers have a
  // single error path for transport failures and refusals.
  if (!response) return response;
  if (auto accepted = host_error::from_status(response->status, body_of(*response), key);
      !accepted) {
    return std::unexpected(std::move(accepted.error()));
  }
  return response;
}

// Whether an exchange failed as its connection broke: what an upload
// meets when the host answered it early and stopped reading.
bool connection_broke(const SvcFileError& failure) {
  // True for the Connection kind alone. Timeouts, other transport kinds and refused statuses give
  // false, because in those cases an early answer that was cut off is not the likely story.
  const auto* unavailable = failure.get<svc_error::DestinationUnavailable>();
  if (unavailable == nullptr) return false;
  return svc_error::visit_cause(
      unavailable->cause, [](std::monostate) { return false; }, [](IoErrorKind) { return false; },
      [](TransportErrorKind kind) { return kind == TransportErrorKind::Connection; },
      [](const svc_error::RefusedStatus&) { return false; },
      [](const svc_error::ObjectStoreRefusal&) { return false; });
}

// A body that does not read as a refusal counts as false, so the caller falls back to the plain
// status.
bool says_not_recorded(std::span<const std::uint8_t> body) {
  const auto refusal = host_replies::read_refusal(body);
  return refusal && refusal->code == kPairingNotRecorded;
}

// A 507: the host's figures where it sends them, and whether its write
// found no room for new files; a pairing it could not record for want of
// space; nothing else told, both amounts 0.
SvcFileError out_of_space(std::span<const std::uint8_t> body) {
  const auto refusal = host_replies::read_refusal(body);
  // Tested before the figures, so a refusal with this code is reported as the pairing failure even
  // if it also carries amounts.
  if (refusal && refusal->code == kPairingNotRecorded) {
    return svc_error::DestinationPairingNotRecorded{.out_of_space = true};
  }
  // Both figures are needed: required 500 with available 200 gives {500, 200}, while required 500
  // alone falls through to {0, 0}. Any shortage word other than the one for file entries is
  // reported as bytes.
  if (refusal && refusal->required && refusal->available) {
    const bool files = refusal->short_of == word_of(svc_error::SpaceShortOf::file_entries);
    return svc_error::DestinationInsufficientSpace{
        *refusal->required, *refusal->available,
        files ? svc_error::SpaceShortOf::file_entries : svc_error::SpaceShortOf::bytes};
  }
  return svc_error::DestinationInsufficientSpace{0, 0};
}

// DestinationUnavailable `word` for an answer of `status` that refused the
// request.
SvcFileError refused(std::uint16_t status, std::string_view word) {
  return svc_error::DestinationUnavailable{.reason = std::string(word),
                                           .cause = svc_error::RefusedStatus{status}};
}

}  // namespace host_transport_detail

// --- statuses ------------------------------------------------------------------

SvcFileError host_error::unavailable(std::string_view message) {
  // No cause is set here, unlike in refused, which records the status that led to the error.
  return svc_error::DestinationUnavailable{std::string(message)};
}

SvcResult<void> host_error::from_status(std::uint16_t status, std::span<const std::uint8_t> body,
                                        std::optional<std::string_view> key) {
  using host_transport_detail::refused;
  if (host_transport_detail::is_success(status)) return {};
  switch (status) {
    case 400:
      return std::unexpected(refused(status, "host_rejected_request"));
    case 401:
      return std::unexpected(refused(status, "host_refused_signature"));
    case 404:
      // Both conditions matter: a 404 without the host's own word for a missing object may just
      // mean that the route is unknown, and reporting that as a missing object would mislead the
      // caller about its data.
      if (key && host_replies::says_object_missing(body)) {
        return std::unexpected(svc_error::DestinationObjectMissing{std::string(*key)});
      }
      return std::unexpected(refused(status, "host_no_such_route"));
    case 405:
      return std::unexpected(refused(status, "host_no_such_route"));
    case 413:
      // The host tells no size.
      return std::unexpected(svc_error::DestinationObjectTooLarge{0, kObjectSizeLimit});
    case 422:
      return std::unexpected(refused(status, "host_refused_operation"));
    case 503:
      return std::unexpected(refused(status, "host_not_a_destination"));
    case 507:
      return std::unexpected(host_transport_detail::out_of_space(body));
    default:
      // Among the statuses without a case of their own, the body can still name the pairing
      // failure: a 500 with that code is DestinationPairingNotRecorded, a 500 without it is
      // "host_failed".
      if (host_transport_detail::says_not_recorded(body)) {
        return std::unexpected(svc_error::DestinationPairingNotRecorded{.out_of_space = false});
      }
      return std::unexpected(refused(status, "host_failed"));
  }
}

// --- construction ----------------------------------------------------------------

HostTransport::HostTransport(std::string endpoint, SecretBytes shared_secret,
                             std::string destination_id, std::shared_ptr<const HostTlsConfig> tls,
                             HostTiming timing)
    : endpoint_(std::move(endpoint)),
      shared_secret_(std::move(shared_secret)),
      destination_id_(std::move(destination_id)),
      timing_(std::move(timing)),
      tls_(std::move(tls)) {}

SvcResult<HostTransport> HostTransport::create(std::string_view address, SecretBytes shared_secret,
                                               std::string destination_id,
                                               std::shared_ptr<const HostTlsConfig> tls,
                                               HostTiming timing) {
  // The constructor is private and takes the endpoint as given, so this check is what keeps an
  // address that breaks the rule out of endpoint_.
  auto endpoint = transport::endpoint_base_url(address);
  if (!endpoint) {
    // The rule's own sentence is dropped: callers know these two words.
    return std::unexpected(
        transport_attempts::unavailable(endpoint.error().kind == EndpointRejected::Kind::Insecure
                                            ? TransportErrorKind::EndpointInsecure
                                            : TransportErrorKind::EndpointInvalid));
  }
  return HostTransport(std::move(*endpoint), std::move(shared_secret), std::move(destination_id),
                       std::move(tls), std::move(timing));
}

// --- requests ----------------------------------------------------------------------

SvcResult<HostResponse> HostTransport::send(HostMethod method, std::string_view path,
                                            const HostRequestBody& body,
                                            const HostSignedBody& signed_body,
                                            std::string_view content_type) const {
  // The null sink makes run_attempts return the body in memory, within its buffer limit.
  return run_attempts(method, path, body, signed_body, content_type, nullptr);
}

// Builds one request that all attempts reuse; between attempts just its authorization changes. The
// callbacks capture locals of this call by reference, so they must not be kept beyond it.
SvcResult<HostResponse> HostTransport::run_attempts(HostMethod method, std::string_view path,
                                                    const HostRequestBody& body,
                                                    const HostSignedBody& signed_body,
                                                    std::string_view content_type,
                                                    ByteSink* sink) const {
  using namespace host_transport_detail;
  // Copied once at the start, so the header and the events of all attempts name the same run even
  // if another is bound meanwhile.
  const auto run_id = current_run_id();
  if (!run_id) return std::unexpected(host_error::unavailable(object_interface::kNoRunBound));

  const std::string host = transport::strip_https(endpoint_);
  const Clock& clock = *timing_.clock;
  const TransportEvents events{*run_id, destination_id_,       word_of(method), host,
                               path,    clock.now_monotonic(), &clock};
  // The authorization stays empty here because sign fills it in for each attempt.
  HostRequest request{
      .method = method,
      .endpoint = endpoint_,
      .path = std::string(path),
      .query = {},
      .headers = {{"content-type", std::string(content_type)}, {"x-quillmark-run", *run_id}},
      .body = body,
      .authorization = {},
      .buffer_limit = path == kListRoute ? kListingBytesLimit : kBufferedObjectLimit};
  // Hashed once outside sign: the body is the same for every attempt, and only the timestamp and
  // nonce have to be new.
  const std::string digest = body_digest(signed_body);

  const auto sign = [&](int) {
    // The same fields go into the signature and into the header value, so the host can recompute
    // the signature from what it receives. Generating them separately for the two calls would make
    // them disagree.
    const HostSignedFields fields{std::to_string(unix_seconds(clock)), new_uuid_v4_hex(), digest};
    request.authorization = host_signature::authorization(
        fields, host_signature::signature(shared_secret_.bytes(), word_of(method), path, fields));
    return true;
  };
  // Each attempt gets its own pace, built from the configured limits and the limit passed in, and
  // reports what that pace earned on success and failure alike.
  const auto attempt = [&](milliseconds limit) -> AttemptOutcome<HostResponse> {
    AttemptPace pace(timing_.limits, limit);
    if (sink == nullptr) {
      auto response = host_http::exchange(*tls_, request, pace);
      if (!response) return {std::unexpected(response.error().kind()), pace.earned()};
      return {std::move(*response), pace.earned()};
    }
    // Counts what reaches the sink so that a failure can be classed. If 65536 bytes were delivered
    // before the connection broke, the kind is StreamInterrupted, since a new attempt would write
    // the object's start a second time. With 0 bytes delivered the original kind stands and the
    // GET can be retried.
    CountingWriter counted(*sink);
    auto response = host_http::exchange_to_sink(*tls_, request, pace, counted);
    if (!response) {
      return {std::unexpected(counted.total() > 0 ? TransportErrorKind::StreamInterrupted
                                                  : response.error().kind()),
              pace.earned()};
    }
    return {std::move(*response), pace.earned()};
  };
  // Gives the status and the size of the body held in memory; a response that holds none counts as
  // 0 bytes.
  const auto describe = [](const HostResponse& response) {
    return std::pair<std::uint16_t, std::uint64_t>(response.status,
                                                   response.body ? response.body->size() : 0);
  };
  // The last field permits repeats and is decided by method, not by effect: list changes nothing
  // but is a POST, so it too gets a single attempt.
  const AttemptPlan plan{&timing_.limits, &timing_.sleep, method != HostMethod::Post};
  return transport_attempts::run<HostResponse>(plan, events, sign, attempt, describe);
}

// --- the object members ------------------------------------------------------------

SvcResult<std::vector<std::uint8_t>> HostTransport::get(const ObjectKey& key) const {
  using namespace host_transport_detail;
  const std::string path = std::string(kGetRoute) + key.text();
  // A request without a body still signs a digest, that of zero bytes. The key is passed on so
  // that a 404 can name the missing object.
  auto response =
      judged(send(HostMethod::Get, path, {}, std::span<const std::uint8_t>(), kJson), key.text());
  if (!response) return std::unexpected(std::move(response.error()));
  // A 2xx answer without a body is returned as an empty object, not as a failure.
  return std::move(response->body).value_or(std::vector<std::uint8_t>());
}

SvcResult<void> HostTransport::put(const ObjectKey& key, std::span<const std::uint8_t> body) const {
  using namespace host_transport_detail;
  // Checked before anything is sent, so an oversized body costs no connection.
  if (auto fits = object_interface::check_size(body.size()); !fits) return fits;
  const std::string path = std::string(kPutRoute) + key.text();
  // The same span is sent and hashed. It is borrowed, so the caller's buffer must stay unchanged
  // until this returns, or the digest would no longer match the bytes sent.
  auto response = judged(
      send(HostMethod::Post, path, HostRequestBody{HostRequestBody::Bytes{body}}, body, kOctets),
      key.text());
  if (!response) return std::unexpected(upload_failure(std::move(response.error()), body.size()));
  return {};
}

SvcResult<std::optional<ObjectMeta>> HostTransport::head(const ObjectKey& key) const {
  using namespace host_transport_detail;
  const std::string path = std::string(kHeadRoute) + key.text();
  // No key is given to the status check because absence is told inside a 2xx reply. A 404 here is
  // therefore an error and does not become an empty result.
  auto response =
      judged(send(HostMethod::Get, path, {}, std::span<const std::uint8_t>(), kJson), std::nullopt);
  if (!response) return std::unexpected(std::move(response.error()));
  const auto reply = host_replies::read_head(body_of(*response));
  if (!reply) return std::unexpected(host_error::unavailable("host_head_reply_unreadable"));
  if (!reply->present) return std::nullopt;
  // An object reported as present without a size is a failure; answering 0 would pass for an empty
  // object.
  if (!reply->size) return std::unexpected(host_error::unavailable("host_head_reply_has_no_size"));
  return ObjectMeta{.key = key.text(), .sha256 = reply->sha256, .size = *reply->size};
}

SvcResult<void> HostTransport::delete_object(const ObjectKey& key) const {
  using namespace host_transport_detail;
  const std::string path = std::string(kDeleteRoute) + key.text();
  // The key lets a 404 that says so become DestinationObjectMissing, so deleting an absent object
  // can fail. As a POST this is not repeated: after a lost answer the object may or may not be
  // gone.
  auto response =
      judged(send(HostMethod::Post, path, {}, std::span<const std::uint8_t>(), kJson), key.text());
  if (!response) return std::unexpected(std::move(response.error()));
  return {};
}

SvcResult<std::vector<ObjectMeta>> HostTransport::list(std::string_view prefix) const {
  using namespace host_transport_detail;
  const std::string request_body = host_replies::list_body(prefix);
  // A view into request_body, which has to live until send returns.
  const auto bytes =
      std::span(reinterpret_cast<const std::uint8_t*>(request_body.data()), request_body.size());
  auto response = judged(send(HostMethod::Post, kListRoute,
                              HostRequestBody{HostRequestBody::Bytes{bytes}}, bytes, kJson),
                         std::nullopt);
  if (!response) return std::unexpected(std::move(response.error()));
  // Each entry is an object: a reply with more braces than the listing may
  // hold entries (and its own) is refused before it is parsed, since
  // parsing costs many times the reply's size.
  const auto body = body_of(*response);
  // The extra one is the brace of the reply itself: with a limit of 2, 3 braces pass and 4 are
  // refused. Braces inside strings count as well, so this is a cheap upper bound on the entries,
  // not an exact count.
  if (static_cast<std::size_t>(std::ranges::count(body, std::uint8_t{'{'})) >
      kListingEntryLimit + 1) {
    return std::unexpected(transport_attempts::unavailable(TransportErrorKind::ResponseTooLarge));
  }
  auto reply = host_replies::read_list(body);
  if (!reply) return std::unexpected(host_error::unavailable("host_list_reply_unreadable"));
  std::vector<ObjectMeta> entries;
  entries.reserve(reply->objects.size());
  for (auto& object : reply->objects) {
    // Parsing serves as a check and its result is dropped; the entry keeps the host's text. It has
    // to come before the push_back, which moves that text away.
    auto key = ObjectKey::parse(object.key);
    if (!key) return std::unexpected(std::move(key.error()));
    entries.push_back(ObjectMeta{
        .key = std::move(object.key), .sha256 = std::move(object.sha256), .size = object.size});
  }
  return entries;
}

SvcResult<std::pair<std::uint64_t, std::uint64_t>> HostTransport::space() const {
  using namespace host_transport_detail;
  auto response =
      judged(send(HostMethod::Get, "/backup/space", {}, std::span<const std::uint8_t>(), kJson),
             std::nullopt);
  if (!response) return std::unexpected(std::move(response.error()));
  const auto reply = host_replies::read_space(body_of(*response));
  if (!reply) return std::unexpected(host_error::unavailable("host_space_reply_unreadable"));
  // Available comes first, reserved second; upload_failure relies on this order.
  return std::pair(reply->available, reply->reserved);
}

SvcResult<void> HostTransport::put_stream(const ObjectKey& key, ByteReader& reader,
                                          std::uint64_t declared_length) const {
  using namespace host_transport_detail;
  // Judged on the declared length, before the reader is touched or a spool file is created.
  if (auto fits = object_interface::check_size(declared_length); !fits) return fits;
  // Without a run nothing would be sent: the reader is left unread rather
  // than spooled for nothing.
  if (!current_run_id())
    return std::unexpected(host_error::unavailable(object_interface::kNoRunBound));
  // The spool gives the length and the digest the signature needs before the
  // first byte goes out; it is removed when it goes, whatever the outcome.
  auto spool = destination::create_spool_file(reader, declared_length);
  if (!spool) return std::unexpected(std::move(spool.error()));
  // Borrowed from the spool, which must stay in scope until send returns, because the body's
  // opener below reads through this descriptor.
  const int fd = spool->file.fd();
  // Sent later from the spool: the body's stop is read before each attempt
  // and between the spool's pieces.
  const TransferStop* stop = reader.stop();
  // Each opening makes a new reader over the same spool file, so the body does not depend on the
  // caller's reader, which has been consumed by now.
  const HostRequestBody body{HostRequestBody::Reopenable{
      declared_length, [fd, declared_length, stop]() -> IoResult<std::unique_ptr<ByteReader>> {
        if (auto go_on = transfer_stop::check(stop); !go_on) return std::unexpected(go_on.error());
        return std::make_unique<SpoolReader>(fd, declared_length, stop);
      }}};
  const std::string path = std::string(kPutRoute) + key.text();
  // Signs the digest taken while spooling, so the file is not read a second time to hash it.
  auto response = judged(send(HostMethod::Post, path, body, spool->sha256, kOctets), key.text());
  if (!response) {
    // An upload cut by its stop asks the host nothing more.
    if (!transfer_stop::check(stop)) return std::unexpected(std::move(response.error()));
    return std::unexpected(upload_failure(std::move(response.error()), declared_length));
  }
  return {};
}

SvcFileError HostTransport::upload_failure(SvcFileError failure, std::uint64_t length) const {
  using namespace host_transport_detail;
  const auto run_id = current_run_id();
  // Any other failure already tells its cause, and without a run the query could not be sent.
  if (!connection_broke(failure) || !run_id) return failure;
  // Asked once: a host that did not keep the connection may not answer at
  // all, and the upload's failure is then the answer.
  HostTiming once = timing_;
  once.limits.attempts = 1;
  // A separate transport, so the single attempt and the run binding stay out of this object's own
  // settings and run slot. It shares the TLS configuration and needs its own clone of the secret.
  // The query cannot lead back here, as space is not an upload.
  HostTransport asking(endpoint_, shared_secret_.clone(), destination_id_, tls_, std::move(once));
  asking.bind_run(*run_id);
  const auto space = asking.space();
  // If the query fails too, the upload's failure is kept. Room equal to the length is enough: for
  // 500 bytes, 500 available leaves the failure as it is, while 499 gives
  // DestinationInsufficientSpace {500, 499}. The reserve is not counted.
  if (!space || space->first >= length) return failure;
  return svc_error::DestinationInsufficientSpace{length, space->first};
}

SvcResult<std::uint64_t> HostTransport::get_to_sink(const ObjectKey& key, ByteSink& sink) const {
  using namespace host_transport_detail;
  const std::string path = std::string(kGetRoute) + key.text();
  // Calls run_attempts directly because send has no way to pass a sink. Bytes already written are
  // not taken back on failure, so the caller must treat the sink's content as incomplete unless
  // this succeeds.
  auto response =
      judged(run_attempts(HostMethod::Get, path, {}, std::span<const std::uint8_t>(), kJson, &sink),
             key.text());
  if (!response) return std::unexpected(std::move(response.error()));
  return response->delivered;
}

}  // namespace qm
