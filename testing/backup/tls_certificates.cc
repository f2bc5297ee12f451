/*
 * Makes P-256 keys and X.509 certificates in memory and hands them out as the identities a test
 * server presents. A shape describes one certificate; make() turns it into a signed certificate
 * with its key, signed by the issuer's key or by its own. TlsIdentity then shares those objects
 * through OpenSSL's reference counts and encodes them as DER or PEM, while CertificateKit builds
 * the issuers first and the leaves after them. A step that fails in OpenSSL or in writing a file
 * throws through check().
 */
#include "testing/backup/tls_certificates.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <stdexcept>

namespace qm::testing {
namespace tls_certificates_detail {

constexpr long kDay = 24L * 60 * 60;

// Test support: a certificate that cannot be made means a broken OpenSSL,
// which no test can work around, so it ends the test with an exception.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("making a test certificate: ") + what);
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  // close() flushes the buffered text, so a write that failed late shows in the stream's state
  // only from here on.
  check(static_cast<bool>(out), "writing a PEM file");
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // The pointer lent here leads into the BIO's own buffer, so the text is copied out before the
  // caller frees the BIO.
  long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

std::string certificate_pem(X509* certificate) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_X509(bio.get(), certificate) == 1, "PEM of a certificate");
  return bio_text(bio.get());
}

struct CertificateShape {
  const char* common_name;
  const char* alt_names = nullptr;  // none for a CA
  bool is_ca = false;
  long valid_from = -kDay;  // seconds from now
  long valid_until = 365 * kDay;
  const CertifiedKey* issuer = nullptr;  // none: self-signed
};

void add_extension(X509* certificate, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  check(extension != nullptr, value);
  int added = X509_add_ext(certificate, extension, -1);
  // X509_add_ext stores a copy, so this one is freed either way; the result is checked only
  // afterwards, so that a throw does not leak it.
  X509_EXTENSION_free(extension);
  check(added == 1, "adding an extension");
}

void set_random_serial(X509* certificate) {
  std::uint64_t serial = 0;
  check(RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) == 1, "serial");
  // Clearing the top bit leaves at most 2^63 - 1, so the + 1 below cannot overflow and the serial
  // lies between 1 and 2^63, never zero.
  serial >>= 1;  // positive
  check(ASN1_INTEGER_set_uint64(X509_get_serialNumber(certificate), serial + 1) == 1, "serial");
}

CertifiedKey make(const CertificateShape& shape) {
  CertifiedKey made;
  made.key.reset(EVP_EC_gen("P-256"));
  check(made.key != nullptr, "P-256 key");
  made.certificate.reset(X509_new());
  X509* x = made.certificate.get();
  check(x != nullptr && X509_set_version(x, X509_VERSION_3) == 1, "version");
  set_random_serial(x);
  check(X509_gmtime_adj(X509_getm_notBefore(x), shape.valid_from) != nullptr, "not before");
  check(X509_gmtime_adj(X509_getm_notAfter(x), shape.valid_until) != nullptr, "not after");
  check(X509_set_pubkey(x, made.key.get()) == 1, "public key");
  X509_NAME* subject = X509_get_subject_name(x);
  check(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(shape.common_name), -1,
                                   -1, 0) == 1,
        "common name");
  // Without an issuer the certificate plays its own: its subject, already set above, is copied as
  // the issuer name and its own key signs.
  X509* issuer = shape.issuer ? shape.issuer->certificate.get() : x;
  EVP_PKEY* signer = shape.issuer ? shape.issuer->key.get() : made.key.get();
  check(X509_set_issuer_name(x, X509_get_subject_name(issuer)) == 1, "issuer");

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The extension values are worked out from this context: "hash" reads the subject's public key,
  // and "keyid:always" copies the issuer's subject key identifier. A self-signed certificate is
  // its own issuer, so its subject key identifier has to be added before the authority one.
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  add_extension(x, &ctx, NID_basic_constraints, shape.is_ca ? "critical,CA:TRUE" : "CA:FALSE");
  add_extension(x, &ctx, NID_key_usage,
                shape.is_ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  add_extension(x, &ctx, NID_subject_key_identifier, "hash");
  add_extension(x, &ctx, NID_authority_key_identifier, "keyid:always");
  if (!shape.is_ca) add_extension(x, &ctx, NID_ext_key_usage, "serverAuth");
  if (shape.alt_names) add_extension(x, &ctx, NID_subject_alt_name, shape.alt_names);
  // Signing comes last because the signature covers every field and extension set above. X509_sign
  // answers the signature's length, hence the test for more than 0.
  check(X509_sign(x, signer, EVP_sha256()) > 0, "signature");
  return made;
}

// Valid from one day ago, the shape's default, for 3650 days from now, so it outlasts the 365 days
// of the leaves it signs.
CertifiedKey make_ca(const char* name, const CertifiedKey* issuer = nullptr) {
  return make({.common_name = name, .is_ca = true, .valid_until = 3650 * kDay, .issuer = issuer});
}

CertifiedKey make_leaf(const char* name, const CertifiedKey* issuer,
                       const char* alt_names = kTestSubjectAltNames) {
  return make({.common_name = name, .alt_names = alt_names, .issuer = issuer});
}

}  // namespace tls_certificates_detail

using namespace tls_certificates_detail;

TlsIdentity::TlsIdentity(const CertifiedKey& leaf, std::vector<const X509*> chain) {
  // The extra reference is what the smart pointer below gives back, so the identity and the
  // CertifiedKey can be destroyed in either order.
  X509_up_ref(leaf.certificate.get());
  leaf_.reset(leaf.certificate.get());
  EVP_PKEY_up_ref(leaf.key.get());
  key_.reset(leaf.key.get());
  for (const X509* certificate : chain) {
    // The cast is needed only because X509_up_ref takes a non-const pointer; what changes is the
    // count, not the certificate's contents.
    X509* shared = const_cast<X509*>(certificate);
    X509_up_ref(shared);
    chain_.emplace_back(shared);
  }
}

// A copy shares the certificates and the key by taking one more reference to each; nothing is
// encoded or generated again.
TlsIdentity::TlsIdentity(const TlsIdentity& other) {
  X509_up_ref(other.leaf());
  leaf_.reset(other.leaf());
  EVP_PKEY_up_ref(other.key());
  key_.reset(other.key());
  for (const X509Ptr& certificate : other.chain_) {
    X509_up_ref(certificate.get());
    chain_.emplace_back(certificate.get());
  }
}

std::vector<std::uint8_t> TlsIdentity::leaf_der() const {
  // With a null output i2d_X509 only measures. The second call writes and moves `out` past the
  // end, so `out` is a separate pointer and der still knows its start.
  int length = i2d_X509(leaf_.get(), nullptr);
  check(length > 0, "DER of the leaf");
  std::vector<std::uint8_t> der(static_cast<std::size_t>(length));
  unsigned char* out = der.data();
  check(i2d_X509(leaf_.get(), &out) == length, "DER of the leaf");
  return der;
}

Sha256Digest TlsIdentity::leaf_sha256() const {
  std::vector<std::uint8_t> der = leaf_der();
  return sha256(std::string_view(reinterpret_cast<const char*>(der.data()), der.size()));
}

std::string TlsIdentity::leaf_pem() const { return certificate_pem(leaf_.get()); }

std::string TlsIdentity::chain_pem() const {
  std::string pem;
  for (const X509Ptr& certificate : chain_) pem += certificate_pem(certificate.get());
  return pem;
}

std::string TlsIdentity::key_pem() const {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr,
                                        nullptr) == 1,
        "PEM of a key");
  return bio_text(bio.get());
}

void TlsIdentity::write_files(const std::filesystem::path& folder) const {
  write_text(folder / "leaf.pem", leaf_pem());
  write_text(folder / "chain.pem", chain_pem());
  write_text(folder / "key.pem", key_pem());
}

// Members are initialised in the order the class declares them, so each CA exists before the
// leaves it signs and each key before the identity that shares it; moving a declaration can break
// this. The expired leaf has no issuer and is valid from two days ago until one day ago.
CertificateKit::CertificateKit()
    : ca_(make_ca("Quillmark Test CA")),
      intermediate_(make_ca("Quillmark Test Intermediate", &ca_)),
      other_ca_(make_ca("Quillmark Other CA")),
      leaf_key_(make_leaf("s3.test", &ca_)),
      chained_key_(make_leaf("s3.test", &intermediate_)),
      expired_key_(make({.common_name = "s3.test",
                         .alt_names = kTestSubjectAltNames,
                         .valid_from = -2 * kDay,
                         .valid_until = -kDay})),
      self_signed_key_(make_leaf("s3.test", nullptr)),
      second_self_signed_key_(make_leaf("s3.test", nullptr)),
      other_ca_leaf_key_(make_leaf("s3.test", &other_ca_)),
      other_name_key_(make_leaf("other.example", &ca_, "DNS:other.example")),
      leaf_(leaf_key_),
      chained_leaf_(chained_key_, {intermediate_.certificate.get()}),
      expired_(expired_key_),
      self_signed_(self_signed_key_),
      second_self_signed_(second_self_signed_key_),
      other_ca_leaf_(other_ca_leaf_key_),
      other_name_leaf_(other_name_key_) {}

const CertificateKit& CertificateKit::shared() {
  // A function-local static is built once even when several threads arrive together, and the
  // others wait for it.
  static const CertificateKit kit;
  return kit;
}

std::string CertificateKit::ca_pem() const { return certificate_pem(ca_.certificate.get()); }

void CertificateKit::write_ca_file(const std::filesystem::path& path) const {
  write_text(path, ca_pem());
}

}  // namespace qm::testing
