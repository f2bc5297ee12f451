// The host's TLS identity, made at its first start and kept in its state
// folder: a P-256 key ("key.pem", 0600, written through a private temporary
// file, host/host_state_file.h) and a self-signed leaf over it
// ("certificate.pem") valid until the end of 9999, so that the pin clients
// keep never has to change. Clients trust the leaf by its pin alone.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "backup/transport/fingerprint.h"

namespace qm {

struct HostIdentity {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> certificate;
  CertificatePin pin;
};

namespace host_identity {

// Reads the key and leaf of `state`, making both when neither exists;
// first sweeps from `state` the temporary files that killed writes left.
std::expected<HostIdentity, std::string> load_or_make(const std::filesystem::path& state);

// A self-signed leaf over `key` whose validity ends `valid_seconds` from
// now (negative: already expired) or, with nothing, at the end of 9999.
std::shared_ptr<X509> self_signed(EVP_PKEY* key, std::optional<long> valid_seconds = {});

// A new P-256 key.
std::shared_ptr<EVP_PKEY> new_key();

}  // namespace host_identity
}  // namespace qm
