// Cryptographic random bytes (libsodium, getrandom underneath).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qm {

void random_bytes(std::span<std::uint8_t> out);
// A uniform value in [0, upper_bound).
std::uint32_t random_uniform(std::uint32_t upper_bound);

}  // namespace qm
