// Pairing by short code, this computer's side: two requests to the host
// (hello, then confirm) carry the SPAKE2 messages and the confirmations,
// and the host's last reply holds the long pairing code sealed under a key
// only the two ends hold.
//
//   hello    {"client_msg":"<33 bytes hex>"}
//            -> {"host_msg": hex, "session_id": text}
//   confirm  {"session_id":"…","client_confirmation":"<32 bytes hex>"}
//            -> {"host_confirmation": hex, "sealed_bundle": hex}
//
// Replies are read strictly (records::read_text): unknown members skipped,
// a missing or repeated member, a member that is not a string or anything
// after the value refused; the two-element array form reads the same.
// Hexadecimal goes out in lower case and is read in either.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backup/transport/fingerprint.h"
#include "backup/transport/host_pairing.h"
#include "backup/transport/host_pairing_spake2.h"
#include "records/record.h"

namespace qm {

struct HelloResponse {
  std::string host_msg;
  std::string session_id;
  static constexpr auto kRecord = records::record<HelloResponse>(
      "HelloResponse", records::field("host_msg", &HelloResponse::host_msg),
      records::field("session_id", &HelloResponse::session_id));
};

struct ConfirmResponse {
  std::string host_confirmation;
  std::string sealed_bundle;
  static constexpr auto kRecord = records::record<ConfirmResponse>(
      "ConfirmResponse", records::field("host_confirmation", &ConfirmResponse::host_confirmation),
      records::field("sealed_bundle", &ConfirmResponse::sealed_bundle));
};

// The hello reply's body and the pin of the certificate that answered it.
struct HelloReply {
  std::vector<std::uint8_t> body;
  CertificatePin pin;
};

// The two requests of one attempt to one host. Each returns the body of a
// 200 reply or the failure the attempt ends in; a channel is used for one
// attempt only.
class PairingChannel {
 public:
  virtual ~PairingChannel() = default;
  virtual std::expected<HelloReply, PairingFailure> hello(std::span<const std::uint8_t> body) = 0;
  // Sent only to the certificate whose pin hello captured.
  virtual std::expected<std::vector<std::uint8_t>, PairingFailure> confirm(
      const CertificatePin& pin, std::span<const std::uint8_t> body) = 0;
};

namespace host_pairing_short {

inline constexpr std::string_view kHelloPath = "/pair/hello";
inline constexpr std::string_view kConfirmPath = "/pair/confirm";

// A reply's status as the attempt reads it: 200 gives the body; 401, 403
// and 404 are Refused; 507 HostOutOfSpace; another whose body's code is
// "pairing_not_recorded" NotRecorded; every other status NotUnderstood.
std::expected<std::vector<std::uint8_t>, PairingFailure> status_reply(
    std::uint16_t status, std::vector<std::uint8_t> body);

std::string hello_body(std::span<const std::uint8_t> client_message);
std::string confirm_body(std::string_view session_id, std::span<const std::uint8_t> confirmation);

// NotUnderstood for any reply that does not read.
std::expected<HelloResponse, PairingFailure> read_hello(std::span<const std::uint8_t> body);
std::expected<ConfirmResponse, PairingFailure> read_confirm(std::span<const std::uint8_t> body);

// One attempt with the 5-byte password over `channel`: the details of the
// long code the host sealed, exactly as sealed. Call it qualified: its
// std::span argument lets argument-dependent lookup find std::exchange too.
std::expected<PairingDetails, PairingFailure> exchange(PairingChannel& channel,
                                                       std::span<const std::uint8_t> password);

}  // namespace host_pairing_short
}  // namespace qm
