/*
 * Runs the host's half of a short-code pairing in two steps. hello() answers the client's SPAKE2
 * message, derives the keys and keeps them under a random session id; confirm() takes that session
 * out, checks the client's proof and lets complete() make the pairing and seal its long code. Both
 * hold one mutex throughout, which guards the sessions and the flag that ends the offer. Once that
 * flag is set or the lifetime has passed, both answer 404.
 */
#include "host/host_short_pairing.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/hex.h"
#include "platform/random.h"
#include "records/json_text.h"

namespace qm {
namespace host_short_pairing_detail {

constexpr std::size_t kSessionIdBytes = 16;

PairingAnswer refusal(int status, std::string_view code) {
  return {status, nlohmann::json{{"code", code}}.dump()};
}

PairingAnswer malformed() { return refusal(400, "malformed_request"); }
PairingAnswer not_offered() { return refusal(404, "no_pairing_offered"); }

// A reply's members in the order the client's table names them.
PairingAnswer members(std::initializer_list<std::pair<std::string_view, std::string>> values) {
  // The ordered type keeps insertion order, where plain nlohmann::json would sort the names.
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  for (const auto& [name, value] : values) body[std::string(name)] = value;
  return {200, body.dump()};
}

// The 16 random bytes become 32 hex digits.
std::string new_session_id() {
  std::array<std::uint8_t, kSessionIdBytes> bytes{};
  random_bytes(bytes);
  return to_hex(bytes);
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace host_short_pairing_detail

using namespace host_short_pairing_detail;
using namespace host_pairing_short;

ShortCodePairing::ShortCodePairing(SecretBytes password, const CertificatePin& pin,
                                   std::chrono::seconds lifetime, const Clock& clock,
                                   MakePairing make, Log log)
    : password_(std::move(password)),
      pin_(pin),
      expires_(clock.now_monotonic() + lifetime),
      clock_(clock),
      make_(std::move(make)),
      log_(std::move(log)) {}

bool ShortCodePairing::live(std::chrono::steady_clock::time_point now) const {
  // The end is exclusive: at exactly `expires_` the code is already dead.
  return !over_ && now < expires_;
}

PairingAnswer ShortCodePairing::hello(std::string_view body) {
  std::lock_guard lock(mutex_);
  const auto now = clock_.now_monotonic();
  // This comes before the body is parsed, so a malformed body sent after the code has ended gets
  // 404, not 400.
  if (!live(now)) return not_offered();
  const auto client_message = host_short_pairing::read_hello(body);
  if (!client_message) return malformed();
  auto state = spake2_start(Spake2Side::A, password_.bytes());
  if (!state) return refusal(500, "host_failed");
  // The client's message is checked here: side B's byte and a point of the
  // group, else 400. A wrong password is not seen until the confirmation.
  const auto k = spake2_finish(*state, *client_message);
  if (!k) return malformed();
  // The context covers the pin and both messages. It feeds the key derivation here and the sealing
  // in complete(), which is why the session keeps it along with the keys.
  std::vector<std::uint8_t> context = transcript(pin_, *client_message, state->message);
  PairingKeys keys = derive_keys(*k, context);
  std::string id = new_session_id();
  // The answer is built before the next line moves `id` and the keys away.
  PairingAnswer answer = members({{"host_msg", to_hex(state->message)}, {"session_id", id}});
  keep_session(std::move(id), Session{now, std::move(context), std::move(keys)}, now);
  return answer;
}

void ShortCodePairing::keep_session(std::string id, Session session,
                                    std::chrono::steady_clock::time_point now) {
  // Expired sessions go first, so a live one is not dropped while a dead one takes up room. With
  // 16 kept and one of them 60 s old, that one is erased, 15 remain and nothing else has to go.
  std::erase_if(sessions_,
                [&](const auto& entry) { return now - entry.second.started >= kSessionLifetime; });
  if (sessions_.size() >= kSessionLimit) {
    sessions_.erase(std::ranges::min_element(
        sessions_, {}, [](const auto& entry) { return entry.second.started; }));
  }
  sessions_.emplace(std::move(id), std::move(session));
}

PairingAnswer ShortCodePairing::confirm(std::string_view body) {
  std::lock_guard lock(mutex_);
  const auto now = clock_.now_monotonic();
  if (!live(now)) return not_offered();
  const auto request = host_short_pairing::read_confirm(body);
  if (!request) return malformed();
  const auto found = sessions_.find(request->session_id);
  // Age is tested again here because expired sessions are swept only when a new hello is stored,
  // so one may still be in the map.
  if (found == sessions_.end() || now - found->second.started >= kSessionLifetime) {
    return refusal(404, "session_unknown");
  }
  // One confirmation per session, whatever it holds.
  const Session session = std::move(found->second);
  // Erased before the check, so neither outcome leaves a session that could be confirmed a second
  // time.
  sessions_.erase(found);
  if (!verify_confirmation(session.keys.confirm_client_to_host, request->confirmation)) {
    // A mismatch ends the whole offer, not just this session: the other open sessions came from
    // the same password, and each would otherwise allow one more try at it.
    over_ = true;
    sessions_.clear();
    log_("short-code pairing refused: the confirmation did not match; the code is spent");
    return refusal(403, "pairing_refused");
  }
  return complete(session);
}

PairingAnswer ShortCodePairing::complete(const Session& session) {
  // The pairing is made before the code is marked as used, so a failure here leaves the code live.
  // The session is already gone by then, so the client has to start again with a new hello.
  auto handed = make_();
  if (!handed) {
    // The client proved the code but was given nothing: it may try again
    // with it once the host can store the pairing.
    log_("short-code pairing could not be recorded: " + handed.error().message);
    return refusal(handed.error().out_of_space ? 507 : 500, "pairing_not_recorded");
  }
  over_ = true;
  // `session` refers to the caller's own copy, moved out of the map earlier, so clearing the map
  // does not touch the keys used below.
  sessions_.clear();
  const auto sealed = seal_bundle(session.keys, session.context, bytes_of(handed->code.text()));
  log_("short-code pairing completed: pairing " + handed->id);
  return members({{"host_confirmation", to_hex(session.keys.confirm_host_to_client.bytes())},
                  {"sealed_bundle", to_hex(sealed)}});
}

namespace host_short_pairing {

std::optional<std::vector<std::uint8_t>> read_hello(std::string_view body) {
  const auto request = records::read_text<HelloRequest>(body);
  if (!request) return std::nullopt;
  return from_hex(request->client_msg);
}

std::optional<Confirmation> read_confirm(std::string_view body) {
  auto request = records::read_text<ConfirmRequest>(body);
  if (!request) return std::nullopt;
  // Hex that does not decode is reported like an unreadable body, so confirm() answers 400 before
  // it looks up a session, and that session remains usable.
  auto confirmation = from_hex(request->client_confirmation);
  if (!confirmation) return std::nullopt;
  return Confirmation{std::move(request->session_id), std::move(*confirmation)};
}

std::string lifetime_text(std::chrono::seconds lifetime) {
  const auto count = lifetime.count();
  // Only whole multiples of 60 are shown as minutes: 1 gives "1 second", 120 gives "2 minutes",
  // 3600 gives "60 minutes" and 0 gives "0 minutes".
  if (count % 60 != 0) return std::to_string(count) + (count == 1 ? " second" : " seconds");
  return std::to_string(count / 60) + (count == 60 ? " minute" : " minutes");
}

}  // namespace host_short_pairing
}  // namespace qm
