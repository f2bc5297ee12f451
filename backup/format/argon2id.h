// Argon2id (RFC 9106, version 0x13) through libargon2: the derivation of
// the key-encryption key from a passphrase.
//
// libargon2 rather than libsodium, whose Argon2id fixes one lane and a
// 16-byte salt and so cannot derive what declarations written elsewhere may
// ask for. It runs on the calling thread: the lanes are computed one after
// another, which gives the same key as computing them side by side.
//
// The costs of a stored declaration come from outside, so they are checked
// before anything is derived: RFC 9106's limits, and bounds of our own on
// memory (1 GiB) and passes (64), so that a crafted declaration cannot make
// the process exhaust its memory (under overcommit the kernel would kill
// it) or spin for hours.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "backup/format/secret_bytes.h"

namespace qm::argon2id {

struct Costs {
  std::uint32_t m_cost_kib = 0;  // memory, KiB
  std::uint32_t t_cost = 0;      // passes
  std::uint32_t p_cost = 0;      // lanes
  friend bool operator==(const Costs&, const Costs&) = default;
};

inline constexpr std::uint32_t kMaxLanes = 16'777'215;  // 2^24 - 1
inline constexpr std::uint32_t kMinMemoryPerLaneKib = 8;
inline constexpr std::uint32_t kMaxMemoryKib = 1'048'576;
inline constexpr std::uint32_t kMaxPasses = 64;
inline constexpr std::size_t kMinSaltBytes = 8;
inline constexpr std::size_t kKeyBytes = 32;

// Whether a derivation may run with these costs and a salt of this length:
// 1 <= lanes <= 2^24 - 1, 1 <= passes <= 64, 8 * lanes <= memory (and so at
// least 8 KiB) <= 1048576 KiB, a salt of at least 8 bytes.
bool within_limits(const Costs& costs, std::size_t salt_size);

// What goes into a derivation. The key-encryption key takes a passphrase and
// a salt only; RFC 9106's secret and associated data are there for its test
// vectors.
struct Inputs {
  std::span<const std::uint8_t> password;
  std::span<const std::uint8_t> salt;
  std::span<const std::uint8_t> secret = {};
  std::span<const std::uint8_t> associated = {};
};

// `out_bytes` (at least 4) of Argon2id output in secure memory, or none when
// the costs are not within_limits or libargon2 fails (its memory could not
// be allocated). libargon2 wipes its own copy of the password and its
// memory blocks before it releases them.
std::optional<SecretBytes> derive(const Inputs& inputs, const Costs& costs,
                                  std::size_t out_bytes = kKeyBytes);

}  // namespace qm::argon2id
