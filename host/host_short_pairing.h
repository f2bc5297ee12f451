// Pairing by short code, the host's side: side A of the SPAKE2 exchange
// whose side B is this program's client (backup/transport/
// host_pairing_exchange.h), with the same group functions, identities,
// context and subkeys, the context built over the host's own pin.
//
//   POST /pair/hello    {"client_msg": hex}
//                       -> 200 {"host_msg": hex, "session_id": text}
//   POST /pair/confirm  {"session_id": text, "client_confirmation": hex}
//                       -> 200 {"host_confirmation": hex, "sealed_bundle": hex}
//
// The code is the password: 40 bits, so each code buys a guesser one try.
// It serves one pairing and lives `lifetime` (10 minutes unless the host is
// told otherwise); a hello session lives 60 s within that. A confirmation
// that does not match is answered 403 and burns the code; with no live code,
// or a session unknown or past its time, both routes answer 404. A pairing
// the host cannot record is answered {"code": "pairing_not_recorded"}, 507
// when its disk is out of space and 500 otherwise, and leaves the code live
// for another exchange. The
// confirmation and the sealed long code go out only after the client's
// confirmation has been checked, in constant time. A body is read strictly
// (records::read_text; hex of either case): anything else is 400.
//
// The log gets one line when a pairing is refused or completed, never a
// code, key or secret. The routes are served one request at a time (one
// mutex): pairing is rare, and a completion writes the new pairing's files.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backup/format/secret_bytes.h"
#include "backup/transport/fingerprint.h"
#include "backup/transport/host_pairing.h"
#include "backup/transport/host_pairing_spake2.h"
#include "host/host_pairings.h"
#include "platform/clock.h"
#include "records/record.h"

namespace qm {

struct HelloRequest {
  std::string client_msg;
  static constexpr auto kRecord = records::record<HelloRequest>(
      "HelloRequest", records::field("client_msg", &HelloRequest::client_msg));
};

struct ConfirmRequest {
  std::string session_id;
  std::string client_confirmation;
  static constexpr auto kRecord = records::record<ConfirmRequest>(
      "ConfirmRequest", records::field("session_id", &ConfirmRequest::session_id),
      records::field("client_confirmation", &ConfirmRequest::client_confirmation));
};

// A pairing route's answer: a status and its JSON body.
struct PairingAnswer {
  int status = 200;
  std::string body;
};

// What a completed exchange hands over: the new pairing's id (for the log)
// and its long code, sealed for the client.
struct HandedPairing {
  std::string id;
  PairingCode code;
};

class ShortCodePairing {
 public:
  static constexpr std::chrono::seconds kDefaultLifetime{600};
  static constexpr std::chrono::seconds kSessionLifetime{60};
  // Requests above this are refused (413) before their body is read.
  static constexpr std::uint64_t kBodyLimit = 4096;
  // Hello sessions kept at once; the oldest goes for a new one.
  static constexpr std::size_t kSessionLimit = 16;

  // Makes the pairing a completed exchange hands over; the error's message
  // is a line for the log.
  using MakePairing = std::function<std::expected<HandedPairing, PairingWriteError>()>;
  using Log = std::function<void(const std::string&)>;

  // Offers the code of `password` (5 bytes) from now until `lifetime` has
  // passed on `clock`'s monotonic time.
  ShortCodePairing(SecretBytes password, const CertificatePin& pin, std::chrono::seconds lifetime,
                   const Clock& clock, MakePairing make, Log log);

  PairingAnswer hello(std::string_view body);
  PairingAnswer confirm(std::string_view body);

 private:
  struct Session {
    std::chrono::steady_clock::time_point started;
    std::vector<std::uint8_t> context;
    PairingKeys keys;
  };
  // Whether the code may still be used; with mutex_ held.
  bool live(std::chrono::steady_clock::time_point now) const;
  void keep_session(std::string id, Session session, std::chrono::steady_clock::time_point now);
  PairingAnswer complete(const Session& session);

  SecretBytes password_;
  CertificatePin pin_;
  std::chrono::steady_clock::time_point expires_;
  const Clock& clock_;
  MakePairing make_;
  Log log_;
  std::mutex mutex_;
  bool over_ = false;  // used or burnt
  std::map<std::string, Session> sessions_;
};

namespace host_short_pairing {

// The client's SPAKE2 message of a hello body (not yet checked as a point);
// nothing when the body does not read or its hex does not decode.
std::optional<std::vector<std::uint8_t>> read_hello(std::string_view body);

struct Confirmation {
  std::string session_id;
  std::vector<std::uint8_t> confirmation;
};
std::optional<Confirmation> read_confirm(std::string_view body);

// How long a code lives, as the terminal shows it: "10 minutes",
// "1 minute", "90 seconds".
std::string lifetime_text(std::chrono::seconds lifetime);

}  // namespace host_short_pairing
}  // namespace qm
