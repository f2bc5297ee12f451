/*
 * Implements SPAKE2 over Ed25519 and the keys and sealing built on it. `spake2_start` yields a
 * state and a message to send; `spake2_finish` combines that state with the peer's message into a
 * shared key k; `derive_keys` splits k, bound to the `transcript`, into confirmation and sealing
 * keys. Both ends must hash the same bytes in the same order. A wrong password is not an error in
 * `spake2_finish`: it gives a different k, which shows up when a confirmation or a sealed bundle
 * is checked.
 */
#include "backup/transport/host_pairing_spake2.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <algorithm>
#include <memory>

#include "platform/hex.h"
#include "platform/random.h"

namespace qm::host_pairing_short {
namespace host_pairing_spake2_detail {

using Point = std::array<std::uint8_t, crypto_core_ed25519_BYTES>;

// The blinding points, fixed for every SPAKE2 over Ed25519 with these
// identities: M blinds side A's message, N side B's.
constexpr Point kM = {0x15, 0xcf, 0xd1, 0x8e, 0x38, 0x59, 0x52, 0x98, 0x2b, 0x6a, 0x8f,
                      0x8c, 0x78, 0x54, 0x96, 0x3b, 0x58, 0xe3, 0x43, 0x88, 0xc8, 0xe6,
                      0xda, 0xe8, 0x91, 0xdb, 0x75, 0x64, 0x81, 0xa0, 0x23, 0x12};
constexpr Point kN = {0xf0, 0x4f, 0x2e, 0x7e, 0xb7, 0x34, 0xb2, 0xa8, 0xf8, 0xb4, 0x72,
                      0xea, 0xf9, 0xc3, 0xc6, 0x32, 0x57, 0x6a, 0xc6, 0x4a, 0xea, 0x65,
                      0x0b, 0x49, 0x6a, 0x8a, 0x20, 0xff, 0x00, 0xe5, 0x83, 0xc3};
// The password's expansion: a scalar's 32 bytes and 16 more, so that the
// reduction is nearly uniform.
constexpr std::size_t kPasswordExpansion = 48;
constexpr std::string_view kPasswordInfo = "SPAKE2 pw";

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::uint8_t side_byte(Spake2Side side) { return side == Spake2Side::A ? 'A' : 'B'; }
// Each side blinds with its own point and removes the other's, so these two functions must stay
// mirror images of each other.
const Point& own_blind(Spake2Side side) { return side == Spake2Side::A ? kM : kN; }
const Point& peer_blind(Spake2Side side) { return side == Spake2Side::A ? kN : kM; }

// A scalar from up to 64 bytes read as a big-endian number: reversed into a
// zeroed 64-byte little-endian buffer, then reduced modulo L.
SecretBytes reduce_big_endian(std::span<const std::uint8_t> big_endian) {
  // For example, the bytes 01 02 become 02 01 followed by zeros, which is 258 in either reading.
  // Input longer than 64 bytes would run past this buffer.
  SecretBytes wide = SecretBytes::zeroed(crypto_core_ed25519_NONREDUCEDSCALARBYTES);
  std::reverse_copy(big_endian.begin(), big_endian.end(), wide.mutable_bytes().begin());
  SecretBytes scalar = SecretBytes::zeroed(crypto_core_ed25519_SCALARBYTES);
  crypto_core_ed25519_scalar_reduce(scalar.mutable_bytes().data(), wide.bytes().data());
  return scalar;
}

// w·P, or nothing when it is the identity (w zero, P invalid).
std::optional<Point> times(const SecretBytes& scalar, const Point& point) {
  Point out{};
  // The unclamped call uses the scalar exactly as given. Clamping would change its bits, and the
  // blinding added by one side would no longer cancel on the other.
  if (crypto_scalarmult_ed25519_noclamp(out.data(), scalar.bytes().data(), point.data()) != 0) {
    return std::nullopt;
  }
  return out;
}

std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest_of(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> out{};
  crypto_hash_sha256(out.data(), bytes.data(), bytes.size());
  return out;
}

// HMAC-SHA256 under a key of any length over the concatenated parts.
SecretBytes hmac(std::span<const std::uint8_t> key,
                 std::initializer_list<std::span<const std::uint8_t>> parts) {
  // libsodium's arguments are declared non-null, an empty key's too.
  static constexpr std::uint8_t kNone = 0;
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, key.empty() ? &kNone : key.data(), key.size());
  for (const auto part : parts) {
    crypto_auth_hmacsha256_update(&state, part.empty() ? &kNone : part.data(), part.size());
  }
  SecretBytes out = SecretBytes::zeroed(crypto_auth_hmacsha256_BYTES);
  crypto_auth_hmacsha256_final(&state, out.mutable_bytes().data());
  // The state is derived from the key, so it is cleared as well. `sodium_memzero` is not optimised
  // away, as a plain memset before the return could be.
  sodium_memzero(&state, sizeof state);
  return out;
}

// Each part is preceded by its length as eight big-endian bytes, so a 33-byte message starts with
// seven zero bytes and 0x21. This keeps boundaries distinct: "ab" then "c" encodes differently
// from "a" then "bc".
void append_part(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> part) {
  // Widened to 64 bits first, because shifting a 32-bit size by 56 would be undefined.
  const std::uint64_t length = part.size();
  for (int shift = 56; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(length >> shift));
  }
  out.insert(out.end(), part.begin(), part.end());
}

SecretBytes subkey(const SecretBytes& k, std::string_view label,
                   std::span<const std::uint8_t> context) {
  // The pieces are joined without lengths, so no label may be the beginning of another. The four
  // used in `derive_keys` meet this, and a new one must too.
  return hmac(k.bytes(), {bytes_of(kContextLabel), bytes_of(label), context});
}

}  // namespace host_pairing_spake2_detail

using namespace host_pairing_spake2_detail;

// Fills the whole of `out`, whose size sets how much is derived. On false the contents of `out`
// must not be used.
bool hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> key,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr),
                                                        &EVP_KDF_free);
  if (!kdf) return false;
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()),
                                                                &EVP_KDF_CTX_free);
  if (!ctx) return false;
  char digest[] = "SHA256";
  // OpenSSL takes non-const pointers but reads them only.
  auto octets = [](std::span<const std::uint8_t> s) {
    return const_cast<std::uint8_t*>(s.empty() ? reinterpret_cast<const std::uint8_t*>("")
                                               : s.data());
  };
  // The entries point at the caller's buffers instead of copying them, so those must stay alive
  // until the derive call. A length of 0 for the digest name tells OpenSSL to measure the string
  // itself.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, octets(salt), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, octets(key), key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, octets(info), info.size()),
      OSSL_PARAM_construct_end(),
  };
  return EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1;
}

std::optional<SecretBytes> password_scalar(std::span<const std::uint8_t> password,
                                           PasswordKdf kdf) {
  SecretBytes expanded = SecretBytes::zeroed(kPasswordExpansion);
  // OpenSSL refuses neither a fixed SHA-256 nor 48 bytes, but a provider
  // that cannot be loaded fails too, and w would then be zero.
  if (!kdf({}, password, bytes_of(kPasswordInfo), expanded.mutable_bytes())) return std::nullopt;
  return reduce_big_endian(expanded.bytes());
}

// Builds the message as the side byte followed by x·G + w·B, where B is this side's blinding
// point. The result depends only on the arguments, so `x_wide` must be fresh random bytes for
// every real exchange; `spake2_start` draws them.
std::expected<Spake2State, PairingFailure> spake2_start_with(
    Spake2Side side, std::span<const std::uint8_t> password,
    std::span<const std::uint8_t, 64> x_wide, PasswordKdf kdf) {
  auto w = password_scalar(password, kdf);
  // Local failures, such as a missing KDF, share NotUnderstood with malformed peer messages, so
  // that value alone does not prove the peer was at fault.
  if (!w) return std::unexpected(PairingFailure::NotUnderstood);
  // The password is kept next to its scalar because `spake2_finish` hashes the password itself
  // into k. From here on use `state.w`, as `w` has been moved from.
  Spake2State state{side, SecretBytes(password), reduce_big_endian(x_wide), std::move(*w), {}};
  Point x_g{};
  // libsodium reports failure here when x reduces to zero, which would leave the message with no
  // random part.
  if (crypto_scalarmult_ed25519_base_noclamp(x_g.data(), state.x.bytes().data()) != 0) {
    return std::unexpected(PairingFailure::NotUnderstood);
  }
  const auto w_blind = times(state.w, own_blind(side));
  if (!w_blind) return std::unexpected(PairingFailure::NotUnderstood);
  state.message[0] = side_byte(side);
  if (crypto_core_ed25519_add(state.message.data() + 1, x_g.data(), w_blind->data()) != 0) {
    return std::unexpected(PairingFailure::NotUnderstood);
  }
  return state;
}

std::expected<Spake2State, PairingFailure> spake2_start(Spake2Side side,
                                                        std::span<const std::uint8_t> password) {
  // Drawing 64 bytes for a scalar of about 253 bits keeps the reduction's bias negligible.
  SecretBytes wide = SecretBytes::zeroed(crypto_core_ed25519_NONREDUCEDSCALARBYTES);
  random_bytes(wide.mutable_bytes());
  return spake2_start_with(side, password,
                           wide.bytes().first<crypto_core_ed25519_NONREDUCEDSCALARBYTES>());
}

// Subtracts w times the peer's blinding point from its message and multiplies the rest by x. If
// both passwords agree, the rest is y·G, and each side arrives at the same z = x·y·G.
std::expected<SecretBytes, PairingFailure> spake2_finish(const Spake2State& state,
                                                         std::span<const std::uint8_t> peer) {
  const std::uint8_t peer_side =
      side_byte(state.side == Spake2Side::A ? Spake2Side::B : Spake2Side::A);
  // The size test comes first because the others read into the message. Requiring the opposite
  // side byte rejects our own message sent back to us, and the point check also rejects points
  // outside the main subgroup.
  if (peer.size() != kMessageBytes || peer[0] != peer_side ||
      crypto_core_ed25519_is_valid_point(peer.data() + 1) != 1) {
    return std::unexpected(PairingFailure::NotUnderstood);
  }
  const auto w_blind = times(state.w, peer_blind(state.side));
  if (!w_blind) return std::unexpected(PairingFailure::NotUnderstood);
  Point unblinded{};
  if (crypto_core_ed25519_sub(unblinded.data(), peer.data() + 1, w_blind->data()) != 0) {
    return std::unexpected(PairingFailure::NotUnderstood);
  }
  SecretBytes z = SecretBytes::zeroed(crypto_core_ed25519_BYTES);
  // Fails if the unblinded point is the identity, which happens when the peer sent nothing but its
  // blinding. z would then be the same whatever x was.
  if (crypto_scalarmult_ed25519_noclamp(z.mutable_bytes().data(), state.x.bytes().data(),
                                        unblinded.data()) != 0) {
    return std::unexpected(PairingFailure::NotUnderstood);
  }
  // The side byte is left out of the hash; only the 32-byte point goes in.
  const auto mine = std::span<const std::uint8_t>(state.message).subspan(1);
  const auto theirs = peer.subspan(1);
  const bool a = state.side == Spake2Side::A;
  auto password_digest = digest_of(state.password.bytes());
  const auto host_digest = digest_of(bytes_of(kHostIdentity));
  const auto client_digest = digest_of(bytes_of(kClientIdentity));
  crypto_hash_sha256_state hash;
  crypto_hash_sha256_init(&hash);
  // The order is by role, not by sender: A's point always precedes B's, so both ends hash
  // identical input. Every part is 32 bytes long, so the parts need no length prefixes.
  for (const auto part :
       {std::span<const std::uint8_t>(password_digest), std::span<const std::uint8_t>(host_digest),
        std::span<const std::uint8_t>(client_digest), a ? mine : theirs, a ? theirs : mine,
        z.bytes()}) {
    crypto_hash_sha256_update(&hash, part.data(), part.size());
  }
  SecretBytes k = SecretBytes::zeroed(crypto_hash_sha256_BYTES);
  crypto_hash_sha256_final(&hash, k.mutable_bytes().data());
  sodium_memzero(&hash, sizeof hash);
  // As good as the password to a guesser.
  sodium_memzero(password_digest.data(), password_digest.size());
  return k;
}

// Including the pin ties the keys to the certificate: if the two ends saw different ones, their
// contexts differ and so do all derived keys. The pin goes in as hex text, not raw bytes, and the
// client's message precedes the host's whichever end is computing.
std::vector<std::uint8_t> transcript(const CertificatePin& pin,
                                     std::span<const std::uint8_t> client_message,
                                     std::span<const std::uint8_t> host_message) {
  std::vector<std::uint8_t> out;
  append_part(out, bytes_of(kContextLabel));
  append_part(out, bytes_of(to_hex(pin.bytes)));
  append_part(out, client_message);
  append_part(out, host_message);
  return out;
}

PairingKeys derive_keys(const SecretBytes& k, std::span<const std::uint8_t> context) {
  // HMAC gives 32 bytes, more than the cipher's nonce takes, so only the first `kNonceBytes` are
  // kept below.
  const SecretBytes nonce = subkey(k, "seal/nonce", context);
  return PairingKeys{
      .confirm_client_to_host = subkey(k, "confirm/client-to-host", context),
      .confirm_host_to_client = subkey(k, "confirm/host-to-client", context),
      .seal_key = subkey(k, "seal/credentials", context),
      .seal_nonce = SecretBytes(nonce.bytes().first(PairingKeys::kNonceBytes)),
  };
}

// Compares HMACs of the two values rather than the values themselves. Both are then 32 bytes, so a
// `received` that is empty or of the wrong length simply does not match and nothing is read past
// its end. `sodium_memcmp` takes the same time wherever the first difference lies.
bool verify_confirmation(const SecretBytes& expected_key, std::span<const std::uint8_t> received) {
  const SecretBytes expected = hmac(expected_key.bytes(), {bytes_of(kContextLabel)});
  const SecretBytes got = hmac(received, {bytes_of(kContextLabel)});
  return sodium_memcmp(expected.bytes().data(), got.bytes().data(), expected.size()) == 0;
}

// The nonce comes from the keys and is not drawn anew, so one `PairingKeys` must seal only one
// plaintext; a second would reuse the nonce. The context is authenticated but not stored in the
// output, so the opener has to supply the same bytes.
std::vector<std::uint8_t> seal_bundle(const PairingKeys& keys,
                                      std::span<const std::uint8_t> context,
                                      std::span<const std::uint8_t> plaintext) {
  std::vector<std::uint8_t> sealed(plaintext.size() + kSealTagBytes);
  unsigned long long length = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      sealed.data(), &length, plaintext.data(), plaintext.size(), context.data(), context.size(),
      nullptr, keys.seal_nonce.bytes().data(), keys.seal_key.bytes().data());
  sealed.resize(length);
  return sealed;
}

std::expected<SecretBytes, PairingFailure> open_bundle(const PairingKeys& keys,
                                                       std::span<const std::uint8_t> context,
                                                       std::span<const std::uint8_t> sealed) {
  // Must come before the subtraction below, which is unsigned and would wrap to a huge size for
  // input shorter than the tag. Input of exactly the tag's size passes and stands for an empty
  // plaintext.
  if (sealed.size() < kSealTagBytes) return std::unexpected(PairingFailure::ConfirmationFailed);
  SecretBytes plain = SecretBytes::zeroed(sealed.size() - kSealTagBytes);
  unsigned long long length = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.mutable_bytes().data(), &length, nullptr,
                                                 sealed.data(), sealed.size(), context.data(),
                                                 context.size(), keys.seal_nonce.bytes().data(),
                                                 keys.seal_key.bytes().data()) != 0) {
    // A wrong key, a different context and an altered byte all end here and cannot be told apart.
    return std::unexpected(PairingFailure::ConfirmationFailed);
  }
  return plain;
}

}  // namespace qm::host_pairing_short
