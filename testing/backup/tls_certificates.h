// Certificates for the TLS tests, made in memory with OpenSSL: a test CA and
// the leaves a loopback server may present (one the CA signed for the test
// names, one under an intermediate, an expired one, self-signed ones with
// keys of their own, one from another CA, one for another name). Each
// identity gives its leaf's DER bytes (pins are computed from them) and its
// PEM texts; the CA can be written to a file for a client's CA list.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/sha256.h"

namespace qm::testing {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct EvpPkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

// A certificate with its private key.
struct CertifiedKey {
  X509Ptr certificate;
  EvpPkeyPtr key;
};

// What a server presents: its leaf, the certificates it sends after the leaf
// (none for a lone leaf) and the leaf's key.
class TlsIdentity {
 public:
  TlsIdentity(const CertifiedKey& leaf, std::vector<const X509*> chain = {});
  TlsIdentity(const TlsIdentity& other);
  TlsIdentity& operator=(const TlsIdentity&) = delete;

  X509* leaf() const { return leaf_.get(); }
  EVP_PKEY* key() const { return key_.get(); }
  const std::vector<X509Ptr>& chain() const { return chain_; }

  // The leaf's DER encoding (i2d_X509).
  std::vector<std::uint8_t> leaf_der() const;
  // The SHA-256 of the leaf's DER, the pin a pinned client expects.
  Sha256Digest leaf_sha256() const;
  // PEM texts: the leaf, the chain after it, the key (unencrypted PKCS#8).
  std::string leaf_pem() const;
  std::string chain_pem() const;
  std::string key_pem() const;
  // Writes leaf.pem, chain.pem (possibly empty) and key.pem into `folder`,
  // for servers started as programs (`openssl s_server -cert ... -cert_chain
  // ... -key ...`).
  void write_files(const std::filesystem::path& folder) const;

 private:
  X509Ptr leaf_;
  EvpPkeyPtr key_;
  std::vector<X509Ptr> chain_;
};

// The names every leaf of the test CA carries, unless it is the one made
// for another name.
inline constexpr const char* kTestSubjectAltNames = "IP:127.0.0.1,IP:::1,DNS:s3.test,DNS:*.s3.test";

// The whole kit, made once per object (a few milliseconds of P-256 keys).
class CertificateKit {
 public:
  CertificateKit();
  // One kit shared by a test program, made on first use.
  static const CertificateKit& shared();

  // Signed by the CA for the test names.
  const TlsIdentity& leaf() const { return leaf_; }
  // Signed by an intermediate the CA signed, sent with that intermediate.
  const TlsIdentity& chained_leaf() const { return chained_leaf_; }
  // Self-signed, for the test names, expired yesterday.
  const TlsIdentity& expired_self_signed() const { return expired_; }
  // Self-signed, for the test names, valid, each with a key of its own.
  const TlsIdentity& self_signed() const { return self_signed_; }
  const TlsIdentity& second_self_signed() const { return second_self_signed_; }
  // Signed by another CA, for the test names.
  const TlsIdentity& other_ca_leaf() const { return other_ca_leaf_; }
  // Signed by the test CA for "other.example" only.
  const TlsIdentity& other_name_leaf() const { return other_name_leaf_; }

  X509* ca() const { return ca_.certificate.get(); }
  std::string ca_pem() const;
  // Writes the CA certificate as PEM to `path` (a client's CA file).
  void write_ca_file(const std::filesystem::path& path) const;

 private:
  CertifiedKey ca_;
  CertifiedKey intermediate_;
  CertifiedKey other_ca_;
  CertifiedKey leaf_key_;
  CertifiedKey chained_key_;
  CertifiedKey expired_key_;
  CertifiedKey self_signed_key_;
  CertifiedKey second_self_signed_key_;
  CertifiedKey other_ca_leaf_key_;
  CertifiedKey other_name_key_;
  TlsIdentity leaf_;
  TlsIdentity chained_leaf_;
  TlsIdentity expired_;
  TlsIdentity self_signed_;
  TlsIdentity second_self_signed_;
  TlsIdentity other_ca_leaf_;
  TlsIdentity other_name_leaf_;
};

}  // namespace qm::testing
