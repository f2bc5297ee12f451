/*
 * Runs Argon2id over the caller's spans in a single libargon2 call. derive calls within_limits
 * itself before it allocates anything, so a caller need not check the costs first. It then fills
 * one context that points at its own copies and at the caller's salt and associated data, and
 * hands the output over only when the library reports success.
 */
#include "backup/format/argon2id.h"

#include <argon2.h>

#include <limits>

namespace qm::argon2id {

bool within_limits(const Costs& costs, std::size_t salt_size) {
  // With memory capped at 1048576 KiB and 8 KiB needed for each lane, the memory test already
  // stops lanes at 131072, far below kMaxLanes.
  return costs.p_cost >= 1 && costs.p_cost <= kMaxLanes && costs.t_cost >= 1 &&
         costs.t_cost <= kMaxPasses &&
         costs.m_cost_kib >= std::uint64_t{kMinMemoryPerLaneKib} * costs.p_cost &&
         costs.m_cost_kib <= kMaxMemoryKib && salt_size >= kMinSaltBytes;
}

std::optional<SecretBytes> derive(const Inputs& inputs, const Costs& costs, std::size_t out_bytes) {
  // The context holds lengths in 32 bits; a longer span would be silently cut by the casts below.
  constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (!within_limits(costs, inputs.salt.size()) || out_bytes < ARGON2_MIN_OUTLEN ||
      out_bytes > kMax || inputs.password.size() > kMax || inputs.salt.size() > kMax ||
      inputs.secret.size() > kMax || inputs.associated.size() > kMax) {
    return std::nullopt;
  }
  // libargon2 takes the password and the secret through mutable pointers,
  // as it wipes them once hashed: it is handed copies in secure memory. The
  // salt and the associated data it only reads.
  SecretBytes password(inputs.password);
  SecretBytes secret(inputs.secret);
  SecretBytes out = SecretBytes::zeroed(out_bytes);

  // Value-initialised, so the allocation callbacks stay null and libargon2 uses its own allocator.
  argon2_context context{};
  context.out = out.mutable_bytes().data();
  context.outlen = static_cast<std::uint32_t>(out_bytes);
  context.pwd = password.mutable_bytes().data();
  context.pwdlen = static_cast<std::uint32_t>(password.size());
  context.salt = const_cast<std::uint8_t*>(inputs.salt.data());
  context.saltlen = static_cast<std::uint32_t>(inputs.salt.size());
  context.secret = secret.mutable_bytes().data();
  context.secretlen = static_cast<std::uint32_t>(secret.size());
  context.ad = const_cast<std::uint8_t*>(inputs.associated.data());
  context.adlen = static_cast<std::uint32_t>(inputs.associated.size());
  context.t_cost = costs.t_cost;
  context.m_cost = costs.m_cost_kib;
  context.lanes = costs.p_cost;
  context.threads = 1;
  context.version = ARGON2_VERSION_13;
  context.flags = ARGON2_FLAG_CLEAR_PASSWORD | ARGON2_FLAG_CLEAR_SECRET;
  if (argon2_ctx(&context, Argon2_id) != ARGON2_OK) return std::nullopt;
  return out;
}

}  // namespace qm::argon2id
