// For the paired-host exchange's tests: a TLS configuration pinned to one
// of the kit's identities, and a request addressed to a scripted peer.
// Header only; the tests that include it link the transport library.
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "backup/transport/fingerprint.h"
#include "backup/transport/host_http.h"
#include "backup/transport/host_tls.h"
#include "testing/backup/tls_peer.h"

namespace qm {

// GoogleTest's form of a failure in assertions: the word and its detail.
inline void PrintTo(const TransportError& error, std::ostream* out) { *out << error.debug(); }

namespace testing {

inline CertificatePin leaf_pin(const TlsIdentity& identity) {
  return fingerprint::of_der(identity.leaf_der());
}

// The host transport's configuration, trusting `identity`'s leaf alone.
inline std::shared_ptr<const HostTlsConfig> pinned_to(const TlsIdentity& identity) {
  return host_tls::pinned_config(leaf_pin(identity)).value();
}

// A GET of `path` with no body, addressed "https://" + the peer's address.
inline HostRequest host_get(const ScriptedTlsPeer& peer, std::string path = "/backup/ping") {
  HostRequest request;
  request.endpoint = "https://" + peer.address();
  request.path = std::move(path);
  return request;
}

}  // namespace testing
}  // namespace qm
