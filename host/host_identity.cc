/*
 * Gives the host its TLS key and self-signed certificate, kept as two PEM files in one state
 * folder. load_or_make chooses by what is on disk: if either file exists, read_identity must
 * succeed with both, and only when neither is found does make_identity build a pair through
 * new_key and self_signed and write it out. Both paths end in a HostIdentity whose pin is taken
 * from the certificate's DER bytes, so a later start that reads the same file arrives at the same
 * pin. OpenSSL failures travel as null pointers until one of these two paths turns them into an
 * error text.
 */
#include "host/host_identity.h"

#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdio>

#include "host/host_state_file.h"
#include "platform/fs.h"

namespace qm::host_identity {
namespace host_identity_detail {

constexpr const char* kKeyFile = "key.pem";
constexpr const char* kCertificateFile = "certificate.pem";

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// BIO_get_mem_data lends a pointer into the BIO's own buffer, so the text is copied out and may
// outlive the BIO.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

// Writes `text` to `folder / name` (host/host_state_file.h).
std::expected<void, std::string> write_private(const std::filesystem::path& folder,
                                               const char* name, const std::string& text) {
  if (auto written = host_state_file::write(folder, name, text); !written) {
    return std::unexpected(std::string("writing ") + name + ": " +
                           std::string(written.error().kind_text()));
  }
  return {};
}

CertificatePin pin_of(X509* certificate) {
  // With der null, i2d_X509 allocates the buffer itself, which is why OPENSSL_free must follow
  // once the fingerprint is taken. A negative length means failure and is clamped to 0, since the
  // cast would otherwise turn -1 into a huge size.
  unsigned char* der = nullptr;
  const int length = i2d_X509(certificate, &der);
  CertificatePin pin = fingerprint::of_der({der, static_cast<std::size_t>(std::max(length, 0))});
  OPENSSL_free(der);
  return pin;
}

std::expected<HostIdentity, std::string> read_identity(const std::filesystem::path& state) {
  auto key_text = read_file(state / kKeyFile);
  auto certificate_text = read_file(state / kCertificateFile);
  if (!key_text || !certificate_text)
    return std::unexpected("the host's key or certificate is unreadable");
  // BIO_new_mem_buf does not copy: it reads straight from key_text, which must therefore stay
  // unchanged until the key is parsed.
  BioPtr key_bio(BIO_new_mem_buf(key_text->data(), static_cast<int>(key_text->size())));
  BioPtr certificate_bio(
      BIO_new_mem_buf(certificate_text->data(), static_cast<int>(certificate_text->size())));
  std::shared_ptr<EVP_PKEY> key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr),
                                EVP_PKEY_free);
  // The PEM text of the private key is wiped once parsed, and before the pair is checked, so a
  // mismatch leaves no copy in this string either.
  OPENSSL_cleanse(key_text->data(), key_text->size());
  std::shared_ptr<X509> certificate(
      PEM_read_bio_X509(certificate_bio.get(), nullptr, nullptr, nullptr), X509_free);
  // The null tests come first because X509_check_private_key needs both objects. It compares the
  // certificate's public key with the private one, catching a file swapped for that of another
  // pair.
  if (!key || !certificate || X509_check_private_key(certificate.get(), key.get()) != 1) {
    return std::unexpected("the host's key and certificate do not read as a pair");
  }
  return HostIdentity{key, certificate, pin_of(certificate.get())};
}

std::expected<HostIdentity, std::string> make_identity(const std::filesystem::path& state) {
  auto key = new_key();
  auto certificate = key ? self_signed(key.get()) : nullptr;
  if (!certificate) return std::unexpected("could not make the host's key and certificate");
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  BioPtr certificate_bio(BIO_new(BIO_s_mem()));
  // The null cipher writes the key unencrypted, so its secrecy at rest depends on the file's
  // permissions.
  if (PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1 ||
      PEM_write_bio_X509(certificate_bio.get(), certificate.get()) != 1) {
    return std::unexpected("could not write the host's key and certificate");
  }
  std::string key_text = bio_text(key_bio.get());
  auto written = write_private(state, kKeyFile, key_text);
  // Wiped before the result is looked at, so the failure path clears the key text too.
  OPENSSL_cleanse(key_text.data(), key_text.size());
  if (!written) return std::unexpected(std::move(written.error()));
  if (auto done = write_private(state, kCertificateFile, bio_text(certificate_bio.get())); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return HostIdentity{key, certificate, pin_of(certificate.get())};
}

}  // namespace host_identity_detail

using namespace host_identity_detail;

// A failed generation gives a shared_ptr holding null, which make_identity tests before signing.
std::shared_ptr<EVP_PKEY> new_key() { return {EVP_EC_gen("P-256"), EVP_PKEY_free}; }

std::shared_ptr<X509> self_signed(EVP_PKEY* key, std::optional<long> valid_seconds) {
  std::shared_ptr<X509> made(X509_new(), X509_free);
  X509* x = made.get();
  std::uint64_t serial = 0;
  // The shift and the addition keep the serial positive and nonzero: a random 0 becomes 1, and the
  // largest 64-bit value becomes 2^63.
  if (!x || X509_set_version(x, X509_VERSION_3) != 1 ||
      RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) != 1 ||
      ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), (serial >> 1) + 1) != 1) {
    return nullptr;
  }
  const long day = 24L * 60 * 60;
  // With valid_seconds the start lies two days before the end, so the dates stay in order even for
  // a leaf already expired: -60 gives a start of -172860 seconds and an end of -60 from now.
  // Without it the start is one day back, which tolerates a client whose clock runs somewhat
  // behind.
  const bool dates_set =
      X509_gmtime_adj(X509_getm_notBefore(x), valid_seconds ? *valid_seconds - 2 * day : -day) &&
      (valid_seconds ? X509_gmtime_adj(X509_getm_notAfter(x), *valid_seconds) != nullptr
                     : ASN1_TIME_set_string(X509_getm_notAfter(x), "99991231235959Z") == 1);
  X509_NAME* subject = X509_get_subject_name(x);
  const auto* name = reinterpret_cast<const unsigned char*>("quillmark-host");
  // Signing comes last because the signature covers the key, names, dates and serial set before
  // it. The issuer is the subject itself, as a self-signed leaf requires, and X509_sign returns
  // the signature's size, so 0 or less is failure.
  if (!dates_set || X509_set_pubkey(x, key) != 1 ||
      X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, name, -1, -1, 0) != 1 ||
      X509_set_issuer_name(x, subject) != 1 || X509_sign(x, key, EVP_sha256()) <= 0) {
    return nullptr;
  }
  return made;
}

std::expected<HostIdentity, std::string> load_or_make(const std::filesystem::path& state) {
  host_state_file::sweep(state);  // what killed writes of the key left
  std::error_code error;
  const bool has_key = std::filesystem::exists(state / kKeyFile, error);
  const bool has_certificate = std::filesystem::exists(state / kCertificateFile, error);
  // One file without the other is an error from read_identity, not a reason to make a new pair,
  // which would change the pin.
  if (has_key || has_certificate) return read_identity(state);
  return make_identity(state);
}

}  // namespace qm::host_identity
