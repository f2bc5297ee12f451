// The connection test: one harmless request to a saved destination (a head
// of a paired host's identity marker, a one-key listing of a bucket) and,
// when it does not go through, the problem in words a user can act on.
// Everything the probe meets is a verdict in a successful answer; only a
// registry that cannot be read, an unknown entry, an unusable stored key, a
// transport that cannot be built and an object-store failure other than
// "unavailable" fail the command.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "api-host/backup/backup_errors.h"
#include "api-host/backup/destination_dispatch.h"
#include "backup/destination/destination_dispatch_connect.h"
#include "backup/destination/kind_list.h"
#include "backup/destination/refused_pairing.h"
#include "backup/format/object_store_credential.h"
#include "backup/objects/destination_marker.h"
#include "backup/objects/errors/destination.h"
#include "backup/transport/endpoint.h"
#include "backup/transport/fingerprint.h"
#include "backup/transport/host_tls.h"
#include "backup/transport/object_store_transport.h"
#include "backup/transport/s3_error.h"
#include "backup/transport/sigv4.h"
#include "platform/text.h"
#include "platform/uuid.h"
#include "toolkit/audit_emit.h"

namespace qm::destination_dispatch {
namespace destination_dispatch_probe_detail {

// Runs the test of one saved destination and turns the result into a ConnectionTestDto.
// test_connection looks up the entry, makes a run id and visits the entry's location, which
// selects one of the two test_location overloads. Each overload emits an intent event, loads its
// secret, builds a transport and sends its request with the run id bound. A verdict ends in
// reached or report_test_problem, which emit the outcome event and build the answer. Problem kinds
// are used as indexes into two text tables, so enums and tables must change together.
constexpr std::string_view kHostAccepted = "That computer answered, and this pairing is accepted.";
constexpr std::string_view kBucketListed = "The bucket answered and this credential can list it.";

// The audit word goes into the event and the message to the user. The audit word is separate from
// the enumerator's name: clock_skew is logged as "request_time_too_skewed".
struct ProblemText {
  std::string_view audit_word;
  std::string_view message;
};

// By HostProblemKind, in its declaration order.
constexpr std::array<ProblemText, 9> kHostProblems = {{
    {"certificate_not_pinned",
     "Something answered at that address, but it is NOT the computer you paired with \u2014 its "
     "certificate does not match. Nothing was sent. Do not pair again until you know why: on a "
     "network you do not fully control, this is what an impostor looks like. If you genuinely "
     "reinstalled that computer, pair again from its screen."},
    {"signature_refused",
     "That computer answered, but rejected this pairing. Its shared secret has changed \u2014 "
     "usually because it was paired again elsewhere. Pair again from its screen. Note that doing "
     "so replaces the secret for every computer paired with it."},
    {"not_a_destination",
     "That computer answered, but it is not running as a backup destination. Start it with a "
     "replica folder set, and try again."},
    {"unreachable",
     "Nothing answered at that address. Check that the other computer is switched on, that "
     "Quillmark is running on it, and that both machines are on the same network."},
    {"timed_out",
     "That computer started to answer and then stopped. It is reachable but not responding "
     "properly \u2014 check whether it is busy or has gone to sleep."},
    {"not_paired",
     "No pairing is saved on this computer for that destination. Pair again using the code shown "
     "on the other computer's screen."},
    {"unrecognised",
     "That computer refused the request for a reason this version does not recognise."},
    {"insufficient_space",
     "That computer answered, but it is out of space for backups. Free some space there, then "
     "try again."},
    {"pairing_not_recorded",
     "That computer could not record this pairing, so this computer has forgotten it. Pair again "
     "from its screen \u2014 if this keeps happening, look at the host's log there."},
}};

// Takes the place of the pairing_not_recorded row when the refusal says the host was out of space,
// since that row sends the user to the host's log instead.
constexpr std::string_view kNotRecordedForSpace =
    "That computer is out of space, so it could not record this pairing, and this computer has "
    "forgotten it. Pair again from its screen once it has space.";

// By ObjectStoreProblemKind, in its declaration order.
constexpr std::array<ProblemText, 11> kObjectStoreProblems = {{
    {"access_denied",
     "The credential is valid but is not allowed to list this bucket. Check the policy attached "
     "to this access key."},
    {"invalid_access_key_id",
     "The service does not recognise this access key ID. Check it, or create a new key."},
    {"signature_does_not_match",
     "The request signature was rejected. That usually means the secret access key is wrong "
     "\u2014 but it is also what you see when the addressing style does not match the service, "
     "so check both."},
    {"no_such_bucket",
     "There is no bucket with that name at that endpoint. Check the bucket name and the region."},
    {"no_such_key",
     "The bucket answered, but the object asked for is not there. Nothing is wrong with the "
     "credential."},
    {"request_time_too_skewed",
     "This computer's clock disagrees with the service by too much to sign a request. Nothing is "
     "wrong with the credential \u2014 correct the clock and try again."},
    {"slow_down", "The service asked to be tried again later. It is working; it is busy."},
    {"entity_too_large",
     "The service refused an object as too large. Very large notebooks are not supported yet."},
    {"unrecognised",
     "The service refused the request for a reason this version does not recognise."},
    {"unreachable",
     "Nothing answered at that endpoint. Check the host name and this computer's network "
     "connection."},
    {"credential_missing",
     "No credential is saved on this computer for this destination. Enter the access key ID and "
     "secret access key again."},
}};

// The texts of each saved kind's problem; a kind without its overload here
// stops the build at text_of.
const ProblemText& text_of_kind(const HostProblem& problem) {
  // The index is not range-checked. A new HostProblemKind needs a row at the same position in the
  // table, and the array's size raised with it.
  return kHostProblems[static_cast<std::size_t>(problem.problem)];
}
const ProblemText& text_of_kind(const ObjectStoreProblem& problem) {
  // Same rule as for hosts, over eleven rows. For example clock_skew has to be the sixth
  // enumerator, value 5, to reach the "request_time_too_skewed" row.
  return kObjectStoreProblems[static_cast<std::size_t>(problem.problem)];
}

const ProblemText& text_of(const ConnectionProblem& problem) {
  // The lambda's return type must stay a reference. With a deduced type it would return a copy,
  // and this function would then hand out a reference to a temporary. As written, the reference
  // points into a constexpr table and stays valid for the whole run.
  return std::visit([](const auto& p) -> const ProblemText& { return text_of_kind(p); }, problem);
}

std::string_view kind_word_of(const ConnectionProblem& problem) {
  // decltype(p) is a const reference type here, so KindOf has to accept that form as well as the
  // plain problem type. The spelled-out return type gives both alternatives the one result type
  // std::visit needs.
  return std::visit(
      [](const auto& p) -> std::string_view { return KindOf<decltype(p)>::kEventWord; }, problem);
}

using Failure = BackupCommandError;
// A probe that ended: the answer, or what fails the command.
using Verdict = std::expected<ConnectionTestDto, Failure>;

ConnectionTestDto reached(std::string_view run_id, std::string_view entry_id, std::string host,
                          std::string_view message) {
  // The event has to come before the answer is built, because its "host" field reads the string
  // that the return statement then moves away.
  audit_emit::emit_success(
      audit_emit::kBundleLifecycle, "backup_destination_tested",
      {{"run_id", run_id}, {"entry_id", entry_id}, {"host", host}, {"reachable", true}});
  return {.reachable = true,
          .host = std::move(host),
          .problem = std::nullopt,
          .message = std::string(message)};
}

// --- paired host ------------------------------------------------------------

// What stood in the way of a paired host: the problem, and its message
// when the kind's own does not say all (the host's figures).
struct HostObstacle {
  HostProblemKind problem;
  // Left empty, it makes report_test_problem use the text of the kind's row in kHostProblems.
  std::optional<std::string> message;
};

// The host's figures, where it sent them, in the message of a refusal for
// space; none when it found no room for new files, which they cannot explain.
std::optional<std::string> space_message(const svc_error::DestinationInsufficientSpace& space) {
  // Tested before the byte figures, so a host short of file entries gets this text even when it
  // also sent figures.
  if (space.short_of == svc_error::SpaceShortOf::file_entries) {
    return "That computer answered, but it has no room for new files for backups (its file "
           "system is out of file entries or was full when written). Free up space there, then "
           "try again.";
  }
  // Two zeros are read as no figures sent. The caller then falls back to the general
  // insufficient_space text. A single zero still counts as a figure: required 5000 with available
  // 0 is reported.
  if (space.required == 0 && space.available == 0) return std::nullopt;
  // With available 1000 and required 5000 the middle reads "1000 bytes available, 5000 needed".
  // With required 0 the "needed" part is left out and only the available bytes are given.
  std::string message = svc_error::concat(
      "That computer answered, but it is out of space for backups: ", space.available,
      " bytes available");
  if (space.required > 0) message += svc_error::concat(", ", space.required, " needed");
  return message + ". Free some space there, then try again.";
}

// A failed exchange, by the transport's kind of failure.
HostProblemKind host_problem_of(TransportErrorKind failure) {
  switch (failure) {
    // Both ways of running out of time give the same advice, so the user is not told which limit
    // was hit.
    case TransportErrorKind::Timeout:
    case TransportErrorKind::DeadlineExceeded:
      return HostProblemKind::timed_out;
    // An address that is invalid or not secure is reported like a failed connection: in each case
    // the user is told to look at how the other computer is reached.
    case TransportErrorKind::Connection:
    case TransportErrorKind::EndpointInvalid:
    case TransportErrorKind::EndpointInsecure:
      return HostProblemKind::unreachable;
    case TransportErrorKind::CertificateNotPinned:
      return HostProblemKind::certificate_not_pinned;
    // Transport failures not listed above still become a verdict. A kind added to
    // TransportErrorKind lands here until it gets its own case.
    default:
      return HostProblemKind::unrecognised_host_error;
  }
}

// A refusing answer, by its status (host_error::from_status).
HostProblemKind host_problem_of_status(std::uint16_t status) {
  // Only 401 and 503 have a meaning of their own. Callers pass 0 when the failure carries no host
  // status, and that takes the default branch.
  switch (status) {
    case 401:
      return HostProblemKind::signature_refused;
    case 503:
      return HostProblemKind::not_a_destination;
    default:
      return HostProblemKind::unrecognised_host_error;
  }
}

// Sorts the error by the type it holds. The two refusals with details of their own may bring a
// message; what remains is judged by its cause and uses the table's text.
HostObstacle host_problem_of(const SvcFileError& error) {
  if (const auto* space = error.get<svc_error::DestinationInsufficientSpace>()) {
    return {HostProblemKind::insufficient_space, space_message(*space)};
  }
  if (const auto* refused = error.get<svc_error::DestinationPairingNotRecorded>()) {
    // Without the out_of_space flag the message stays empty and the table's text for this kind is
    // shown.
    return {
        HostProblemKind::pairing_not_recorded,
        refused->out_of_space ? std::optional(std::string(kNotRecordedForSpace)) : std::nullopt};
  }
  const auto* unavailable = error.get<svc_error::DestinationUnavailable>();
  // An error of another type is also answered as a problem, so a failed request to a paired host
  // does not fail the command.
  if (unavailable == nullptr) return {HostProblemKind::unrecognised_host_error, std::nullopt};
  // One handler for each cause. A refusal with status 401 becomes signature_refused and a
  // transport Timeout becomes timed_out. Causes that say nothing about a paired host, such as an
  // object-store refusal, go through status 0 to unrecognised_host_error.
  const HostProblemKind problem = svc_error::visit_cause(
      unavailable->cause, [](std::monostate) { return host_problem_of_status(0); },
      [](IoErrorKind) { return host_problem_of_status(0); },
      [](TransportErrorKind kind) { return host_problem_of(kind); },
      [](const svc_error::RefusedStatus& refused) {
        return host_problem_of_status(refused.status);
      },
      [](const svc_error::ObjectStoreRefusal&) { return host_problem_of_status(0); });
  return {problem, std::nullopt};
}

// The first step that fails gives the problem; any answer to the head of
// the marker, present or not, is success. A pairing the host refused to
// record is forgotten here (refused_pairing.h).
std::optional<HostObstacle> probe_host(BackupSession& session, std::string_view entry_id,
                                       const destination::HostLocation& stored,
                                       const std::string& run_id, const HostTiming& timing) {
  // For the steps that need no message beyond the table's text.
  const auto obstacle = [](HostProblemKind problem) {
    return std::optional(HostObstacle{problem, std::nullopt});
  };
  // The fingerprint is what the host's certificate is checked against, so one that cannot be
  // parsed counts as no pairing. This and the next two checks end the probe before any request is
  // made.
  const auto pin = fingerprint::parse_hex(trim_unicode_white_space(stored.fingerprint));
  if (!pin) return obstacle(HostProblemKind::not_paired);
  // Two tests in one: the store could not be read, or it holds no secret for this entry. Both are
  // reported as not_paired, so the answer does not tell them apart.
  auto secret = session.credential_store().get_host_secret(entry_id);
  if (!secret || !*secret) return obstacle(HostProblemKind::not_paired);
  auto tls = host_tls::pinned_config(*pin);
  if (!tls) return obstacle(HostProblemKind::not_paired);
  // The clone must be taken before the secret is moved into the transport below.
  // forget_refused_pairing is later given this copy, to know which secret signed the refused
  // request.
  const SecretBytes signed_with = (*secret)->clone();
  auto transport =
      HostTransport::create(trim_unicode_white_space(stored.address), std::move(**secret),
                            new_uuid_v4(), std::move(*tls), timing);
  // For a paired host, failing to build the transport is a verdict, where the object-store path
  // returns an error instead.
  if (!transport) return obstacle(HostProblemKind::unreachable);
  const auto key = ObjectKey::parse(std::string(DestinationMarker::kObjectKey));
  if (!key) return obstacle(HostProblemKind::unrecognised_host_error);
  // The run id is bound for this one request and unbound before the result is looked at, so the
  // failing path and the successful one both leave the transport unbound.
  transport->bind_run(run_id);
  const auto head = transport->head(*key);
  transport->unbind_run();
  if (!head) {
    // Called for each failed head, whatever the error; the choice to forget is made in there. The
    // error is passed on unmoved because the next line still reads it.
    forget_refused_pairing(session, head.error(), {entry_id, stored, &signed_with, run_id});
    return host_problem_of(head.error());
  }
  return std::nullopt;
}

// Has the same parameter list as the object-store overload so that the generic lambda in
// test_connection can call either; the HTTP seams are unused here. Both ways out are answers,
// never a command error.
Verdict test_location(BackupSession& session, const destination::StoredEntry& entry,
                      const destination::HostLocation& stored, const std::string& run_id,
                      const HttpAgentSeams&, const HostTiming& timing) {
  // Emitted before the pairing is read, so a test that stops at a missing secret still leaves an
  // intent event as well as an outcome event, joined by run_id.
  audit_emit::emit_success(audit_emit::kBundleLifecycle, "backup_destination_test_intent",
                           {{"run_id", run_id},
                            {"entry_id", entry.id},
                            {"host", stored.address},
                            {"kind", HostKind::kEventWord},
                            {"location", stored.address}});
  if (auto obstacle = probe_host(session, entry.id, stored, run_id, timing)) {
    return report_test_problem(stored.address, HostProblem{obstacle->problem}, run_id, entry.id,
                               std::move(obstacle->message));
  }
  return reached(run_id, entry.id, stored.address, kHostAccepted);
}

// --- object store -------------------------------------------------------------

ObjectStoreProblemKind store_problem_of(S3ErrorReason reason) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point out
  // a new reason. UnrecognisedError breaks out to the general answer below.
  switch (reason) {
    case S3ErrorReason::AccessDenied:
      return ObjectStoreProblemKind::access_denied;
    case S3ErrorReason::InvalidAccessKeyId:
      return ObjectStoreProblemKind::invalid_access_key_id;
    case S3ErrorReason::SignatureDoesNotMatch:
      return ObjectStoreProblemKind::signature_does_not_match;
    case S3ErrorReason::NoSuchBucket:
      return ObjectStoreProblemKind::no_such_bucket;
    case S3ErrorReason::NoSuchKey:
      return ObjectStoreProblemKind::no_such_key;
    case S3ErrorReason::RequestTimeTooSkewed:
      return ObjectStoreProblemKind::clock_skew;
    case S3ErrorReason::SlowDown:
      return ObjectStoreProblemKind::throttled;
    case S3ErrorReason::EntityTooLarge:
      return ObjectStoreProblemKind::object_too_large;
    case S3ErrorReason::UnrecognisedError:
      break;
  }
  return ObjectStoreProblemKind::unrecognised_service_error;
}

// Converts the registry's location to the transport's type of the same unqualified name. The
// values go by position, so their order must match that type: bucket, region, host, addressing.
ObjectStoreLocation transport_location(const destination::ObjectStoreLocation& stored) {
  return {stored.bucket, stored.region, stored.host, stored.addressing};
}

// The bucket's root: "/" + the encoded bucket under path-style addressing,
// "/" on the bucket's own host name otherwise.
std::string bucket_root(const destination::ObjectStoreLocation& stored) {
  // Bucket "bkt" gives "/bkt" under path addressing. The encoding keeps a name with special
  // characters from changing the path.
  if (stored.addressing == ObjectStoreAddressing::Path) {
    return "/" + sigv4::uri_encode(stored.bucket, true);
  }
  return "/";
}

// One signed listing of at most one key; its status, or the problem.
Verdict list_one_key(const ObjectStoreTransport& store,
                     const destination::ObjectStoreLocation& stored, const std::string& run_id,
                     std::string_view entry_id, const std::string& host) {
  // In the S3 protocol list-type 2 asks for the newer listing call. max-keys 1 keeps the reply
  // small however full the bucket is, and an empty bucket passes the test just as well.
  const std::array<sigv4::TextPair, 2> query{{{"list-type", "2"}, {"max-keys", "1"}}};
  // Bound around the single send and released before the response is examined, so that no return
  // below leaves the run id bound.
  store.bind_run(run_id);
  auto response = store.send(HttpMethod::Get, bucket_root(stored), query, sigv4::Sha256Of{}, {});
  store.unbind_run();
  if (!response) {
    // No usable answer from the service is a verdict for the user; other errors from send fail the
    // command with their own text.
    if (response.error().is<svc_error::DestinationUnavailable>()) {
      return report_test_problem(host, ObjectStoreProblem{ObjectStoreProblemKind::unreachable},
                                 run_id, entry_id);
    }
    return std::unexpected(backup_dispatch::svc_error_text(response.error()));
  }
  // Only a 2xx status proves the listing was allowed. Anything else, a redirect included, goes on
  // to be classified as a refusal.
  if (response->status >= 200 && response->status <= 299) {
    return reached(run_id, entry_id, host, kBucketListed);
  }
  // The problem comes from the error code in the body, not from the status: a 403 whose code is
  // RequestTimeTooSkewed gives clock_skew, not access_denied. A body not held as bytes cannot be
  // classified and counts as unrecognised.
  const auto* body = std::get_if<std::vector<std::uint8_t>>(&response->body);
  const S3ErrorReason reason = body ? s3_error::classify(*body) : S3ErrorReason::UnrecognisedError;
  return report_test_problem(host, ObjectStoreProblem{store_problem_of(reason)}, run_id, entry_id);
}

// The host timing is unused here. Unlike the paired-host overload this one can fail the command,
// when the stored key or the transport cannot be made.
Verdict test_location(BackupSession& session, const destination::StoredEntry& entry,
                      const destination::ObjectStoreLocation& stored, const std::string& run_id,
                      const HttpAgentSeams& seams, const HostTiming&) {
  audit_emit::emit_success(audit_emit::kBundleLifecycle, "backup_destination_test_intent",
                           {{"run_id", run_id},
                            {"entry_id", entry.id},
                            {"bucket", stored.bucket},
                            {"host", stored.host},
                            {"kind", ObjectStoreKind::kEventWord},
                            {"location", stored.host + "/" + stored.bucket}});
  auto credential = session.credential_store().get_object_store_credential(entry.id);
  // A credential that cannot be read and one that was never saved give the same answer, which asks
  // the user to enter it again.
  if (!credential || !*credential) {
    return report_test_problem(stored.host,
                               ObjectStoreProblem{ObjectStoreProblemKind::credential_missing},
                               run_id, entry.id);
  }
  // Takes the credential by move, so it must not be read from the store's result after this line.
  auto key = SecretAccessKey::from_stored(std::move(**credential));
  if (!key) return std::unexpected(backup_dispatch::svc_error_text(key.error()));
  auto store = ObjectStoreTransport::create(new_uuid_v4(), transport_location(stored),
                                            std::move(*key), transport::build_http_agent(seams));
  if (!store) return std::unexpected(backup_dispatch::svc_error_text(store.error()));
  // From here on the host reported is the one in the transport's base URL, without its scheme,
  // while the intent event and the missing-credential answer use the host as saved.
  return list_one_key(*store, stored, run_id, entry.id, transport::strip_https(store->base_url()));
}

}  // namespace destination_dispatch_probe_detail

// Every verdict of "not reachable" from the probes is built here, so the event and the answer
// cannot name different problems.
ConnectionTestDto report_test_problem(std::string_view host, const ConnectionProblem& problem,
                                      std::string_view run_id, std::string_view entry_id,
                                      std::optional<std::string> message) {
  using namespace destination_dispatch_probe_detail;
  const ProblemText& text = text_of(problem);
  // The event carries the table's audit word only. A message passed in, such as one with the
  // host's space figures, changes what the user reads and not what is logged here.
  audit_emit::emit_failure(audit_emit::kBundleLifecycleFailed, "backup_destination_tested",
                           {{"run_id", run_id},
                            {"entry_id", entry_id},
                            {"host", host},
                            {"reachable", false},
                            {"problem", text.audit_word},
                            {"kind", kind_word_of(problem)}});
  // The host is copied because the parameter is only a view. The problem itself travels beside the
  // text, so a caller can act on the kind without reading the message.
  return {.reachable = false,
          .host = std::string(host),
          .problem = problem,
          .message = message ? std::move(*message) : std::string(text.message)};
}

std::expected<ConnectionTestDto, BackupCommandError> test_connection(
    BackupSession& session, std::string_view entry_id, const HttpAgentSeams& seams,
    const HostTiming& host_timing) {
  using namespace destination_dispatch_probe_detail;
  // An entry that is not found ends the command here, before a run id is made or a test event
  // emitted.
  auto entry = registered_entry(session, entry_id);
  if (!entry) return std::unexpected(std::move(entry.error()));
  // Named like every other operation's run on a saved destination, so the
  // test's request reads alike in the host's and the store's logs.
  const std::string run_id = make_run_id("test");
  // The location's type chooses the overload at compile time, so a new kind of location does not
  // build until it has a test_location of its own.
  return std::visit(
      [&](const auto& location) {
        return test_location(session, *entry, location, run_id, seams, host_timing);
      },
      entry->location);
}

// Entry point for a command: takes the session and HTTP seams from its parts and leaves the host
// timing at its default.
std::expected<ConnectionTestDto, BackupCommandError> test_registered_connection(
    const std::string& entry_id, BackupCommandParts& parts) {
  return test_connection(parts.session, entry_id, parts.agent_seams);
}

}  // namespace qm::destination_dispatch
