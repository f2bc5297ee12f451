/*
 * Runs the client's side of a short-code pairing and reads and writes its JSON bodies. exchange
 * sends its SPAKE2 message in hello, derives keys from the reply and the certificate's pin, proves
 * them in confirm, checks the host's proof and only then opens the sealed bundle, whose text is a
 * long pairing code. Each step returns its failure at once, so a later step can rely on the
 * earlier ones having succeeded.
 */
#include "backup/transport/host_pairing_exchange.h"

#include <sodium.h>

#include "backup/transport/host_replies.h"
#include "platform/hex.h"
#include "platform/text.h"
#include "records/json_text.h"
#include "records/json_writer.h"

namespace qm::host_pairing_short {
namespace host_pairing_exchange_detail {

// A view without a copy, so the text must outlive the call it is passed to. That is why exchange
// keeps each body in a named variable.
std::span<const std::uint8_t> body_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string_view body_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The reader's own error is dropped: the attempt has a single failure for replies that do not
// read, whatever was wrong with them.
template <class Reply>
std::expected<Reply, PairingFailure> read_reply(std::span<const std::uint8_t> body) {
  auto reply = records::read_text<Reply>(body_text(body));
  if (!reply) return std::unexpected(PairingFailure::NotUnderstood);
  return std::move(*reply);
}

std::expected<std::vector<std::uint8_t>, PairingFailure> hex_member(std::string_view text) {
  auto bytes = from_hex(text);
  if (!bytes) return std::unexpected(PairingFailure::NotUnderstood);
  return std::move(*bytes);
}

// A body that carried a secret (a confirmation), wiped once sent.
struct WipedText {
  std::string text;
  // Runs on every way out of exchange once the body exists, the early failure returns included.
  ~WipedText() { wipe_string(text); }
};

// The long code the opened bundle holds: UTF-8 text that reads as one.
std::expected<PairingDetails, PairingFailure> details_of(const SecretBytes& plaintext) {
  const std::string_view text = body_text(plaintext.bytes());
  // Tested before parsing, so that parse_code is given valid text only.
  if (!is_valid_utf8(text)) return std::unexpected(PairingFailure::NotUnderstood);
  // parse_code's detailed refusals speak of a code the user typed. This one came from the host, so
  // they all become NotUnderstood.
  auto details = host_pairing::parse_code(text);
  if (!details) return std::unexpected(PairingFailure::NotUnderstood);
  return std::move(*details);
}

}  // namespace host_pairing_exchange_detail

using namespace host_pairing_exchange_detail;

std::expected<std::vector<std::uint8_t>, PairingFailure> status_reply(
    std::uint16_t status, std::vector<std::uint8_t> body) {
  if (status == 200) return body;
  // These statuses and 507 are decided without reading the body, so a refusal code inside it makes
  // no difference.
  if (status == 401 || status == 403 || status == 404) {
    return std::unexpected(PairingFailure::Refused);
  }
  if (status == 507) return std::unexpected(PairingFailure::HostOutOfSpace);
  // Reached by any remaining status, including 201. A body that is no refusal, such as "hi" with a
  // 500, falls through to NotUnderstood.
  const auto refusal = host_replies::read_refusal(body);
  if (refusal && refusal->code == kPairingNotRecorded) {
    return std::unexpected(PairingFailure::NotRecorded);
  }
  return std::unexpected(PairingFailure::NotUnderstood);
}

std::string hello_body(std::span<const std::uint8_t> client_message) {
  // Hex digits need no JSON escaping, so the text is simply joined.
  return R"({"client_msg":")" + to_hex(client_message) + R"("})";
}

std::string confirm_body(std::string_view session_id, std::span<const std::uint8_t> confirmation) {
  std::string out = R"({"session_id":)";
  // The session id is the host's text and may hold quotes or other characters that need escaping.
  // This call also writes the surrounding quotes, which is why the literal above stops at the
  // colon.
  records::append_json_string(out, session_id);
  std::string digits = to_hex(confirmation);
  out += R"(,"client_confirmation":")" + digits + R"("})";
  wipe_string(digits);
  return out;
}

std::expected<HelloResponse, PairingFailure> read_hello(std::span<const std::uint8_t> body) {
  return read_reply<HelloResponse>(body);
}

std::expected<ConfirmResponse, PairingFailure> read_confirm(std::span<const std::uint8_t> body) {
  return read_reply<ConfirmResponse>(body);
}

std::expected<PairingDetails, PairingFailure> exchange(PairingChannel& channel,
                                                       std::span<const std::uint8_t> password) {
  // This end is side B and the host side A; two ends on the same side would not arrive at the same
  // key.
  const auto state = spake2_start(Spake2Side::B, password);
  if (!state) return std::unexpected(state.error());

  const std::string hello = hello_body(state->message);
  const auto hello_reply = channel.hello(body_bytes(hello));
  if (!hello_reply) return std::unexpected(hello_reply.error());
  const auto hello_response = read_hello(hello_reply->body);
  if (!hello_response) return std::unexpected(hello_response.error());
  const auto host_message = hex_member(hello_response->host_msg);
  if (!host_message) return std::unexpected(host_message.error());

  const auto k = spake2_finish(*state, *host_message);
  if (!k) return std::unexpected(k.error());
  // Ties the keys to the certificate that answered hello as well as to both messages. The host
  // must build it from the same values in the same order, or the confirmations will not match.
  const std::vector<std::uint8_t> context =
      transcript(hello_reply->pin, state->message, *host_message);
  const PairingKeys keys = derive_keys(*k, context);

  const WipedText confirm{
      confirm_body(hello_response->session_id, keys.confirm_client_to_host.bytes())};
  // Passes on the pin from hello, so the confirmation goes to the same certificate that the
  // transcript names.
  const auto confirm_reply = channel.confirm(hello_reply->pin, body_bytes(confirm.text));
  if (!confirm_reply) return std::unexpected(confirm_reply.error());
  const auto confirm_response = read_confirm(*confirm_reply);
  if (!confirm_response) return std::unexpected(confirm_response.error());
  const auto host_confirmation = hex_member(confirm_response->host_confirmation);
  if (!host_confirmation) return std::unexpected(host_confirmation.error());
  // Must come before the bundle is touched: it shows that the host derived the same keys, and so
  // knew the password.
  if (!verify_host_confirmation(keys, *host_confirmation)) {
    return std::unexpected(PairingFailure::ConfirmationFailed);
  }

  const auto sealed = hex_member(confirm_response->sealed_bundle);
  if (!sealed) return std::unexpected(sealed.error());
  // Takes the same context as the key derivation, so a bundle belongs to this one attempt.
  const auto plaintext = open_bundle(keys, context, *sealed);
  if (!plaintext) return std::unexpected(plaintext.error());
  return details_of(*plaintext);
}

}  // namespace qm::host_pairing_short
