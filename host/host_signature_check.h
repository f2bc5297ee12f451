// The host's check of a signed request, before any body byte is read: the
// Authorization value must read, its timestamp lie within 300 s of the
// host's clock and not before the host started (so that nothing signed
// before a restart is accepted again), its nonce be new within that window,
// and its signature match under one pairing's secret, compared in constant
// time. The body digest it names is checked later, as the body arrives.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "backup/transport/host_signature.h"
#include "host/host_pairings.h"

namespace qm {

// A request that passed: the pairing it is signed for and the body digest
// it promises.
struct SignedRequest {
  std::string pairing_id;
  Sha256Digest body_sha256{};
};

class SignatureCheck {
 public:
  static constexpr std::int64_t kWindowSeconds = 300;

  // `started` is the first whole second the host serves in.
  explicit SignatureCheck(std::int64_t started) : started_(started) {}

  // Nothing when the request is refused (401). A request that passes has
  // its nonce remembered until it leaves the window.
  std::optional<SignedRequest> check(std::string_view method, std::string_view path,
                                     std::string_view authorization, std::int64_t now,
                                     const HostPairings& pairings);

 private:
  // Whether the nonce was new (and is now remembered); drops nonces whose
  // time has left the window.
  bool remember_nonce(const std::string& nonce, std::int64_t timestamp, std::int64_t now);

  const std::int64_t started_;
  std::mutex mutex_;
  std::map<std::string, std::int64_t> nonces_;  // nonce -> its timestamp
};

}  // namespace qm
