// The one cipher call of sealed objects and wrapped keys: XChaCha20-Poly1305
// (IETF) from libsodium, detached tag, in place. Sealed chunks and wrapped
// keys use empty associated data. Not libsodium's secretstream, which
// writes another format.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace qm::envelope {

inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kNonceLen = 24;
inline constexpr std::size_t kTagLen = 16;

using Nonce = std::array<std::uint8_t, kNonceLen>;

// Encrypts `message` in place and writes its tag.
void seal_in_place(std::span<std::uint8_t> message, std::span<std::uint8_t, kTagLen> tag,
                   const Nonce& nonce, std::span<const std::uint8_t, kKeyLen> key,
                   std::span<const std::uint8_t> associated = {});
// Checks the tag and, when it holds, decrypts `message` in place; false
// when it does not, with `message` overwritten with zeros (libsodium's
// doing: nothing unauthenticated is left to use).
[[nodiscard]] bool open_in_place(std::span<std::uint8_t> message,
                                 std::span<const std::uint8_t, kTagLen> tag, const Nonce& nonce,
                                 std::span<const std::uint8_t, kKeyLen> key,
                                 std::span<const std::uint8_t> associated = {});

}  // namespace qm::envelope
