/*
 * Reads the Authorization value into a timestamp, a claimed signature and a body digest, bounds
 * the timestamp, then tries the pairings' secrets and records the nonce last. A request refused
 * before that last step leaves nonces_ untouched. nonces_ is the one member that check changes,
 * and mutex_ guards it.
 */
#include "host/host_signature_check.h"

#include <sodium.h>

#include <charconv>

#include "platform/hex.h"

namespace qm {
namespace host_signature_check_detail {

// from_chars skips no leading space and takes no plus sign, and the end test refuses "12x"; empty
// or overflowing text is an error.
std::optional<std::int64_t> read_timestamp(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<Sha256Digest> digest_of(std::string_view hex) {
  const auto bytes = from_hex(hex);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  Sha256Digest out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace host_signature_check_detail

using namespace host_signature_check_detail;

std::optional<SignedRequest> SignatureCheck::check(std::string_view method, std::string_view path,
                                                   std::string_view authorization, std::int64_t now,
                                                   const HostPairings& pairings) {
  const auto parsed = host_signature::parse_authorization(authorization);
  if (!parsed) return std::nullopt;
  const auto timestamp = read_timestamp(parsed->fields.timestamp);
  const auto claimed = digest_of(parsed->signature);
  const auto body = digest_of(parsed->fields.body_sha256);
  if (!timestamp || !claimed || !body) return std::nullopt;
  // Both edges pass: at now = 1000, 700 through 1300. No arithmetic is done on the claimed
  // timestamp, so an extreme one cannot overflow.
  if (*timestamp < started_ || *timestamp < now - kWindowSeconds ||
      *timestamp > now + kWindowSeconds) {
    return std::nullopt;
  }
  // Every pairing is tried, so that the time taken names none of them.
  std::optional<std::string> match;
  pairings.for_each_secret([&](const std::string& id, std::span<const std::uint8_t> secret) {
    const Sha256Digest expected = host_signature::signature(secret, method, path, parsed->fields);
    // The comparison stands before !match so that it still runs for the pairings after a match.
    if (sodium_memcmp(expected.data(), claimed->data(), expected.size()) == 0 && !match) {
      match = id;
    }
  });
  // !match is tested first, so a wrongly signed request cannot use up a nonce.
  if (!match || !remember_nonce(parsed->fields.nonce, *timestamp, now)) return std::nullopt;
  return SignedRequest{std::move(*match), *body};
}

bool SignatureCheck::remember_nonce(const std::string& nonce, std::int64_t timestamp,
                                    std::int64_t now) {
  std::lock_guard lock(mutex_);
  // Drops only what check would refuse at this same now; a nonce signed 300 s ahead is kept for
  // 600 s.
  std::erase_if(nonces_, [&](const auto& entry) { return entry.second < now - kWindowSeconds; });
  return nonces_.emplace(nonce, timestamp).second;
}

}  // namespace qm
