/*
 * Makes the TLS server contexts: one from a given leaf and key, and from that same function the
 * set of three used for faults. The caller owns what is returned.
 */
#include "host/host_server_tls.h"

namespace qm::host_server_tls {

SSL_CTX* make_context(X509* certificate, EVP_PKEY* key, X509* chain) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr) return nullptr;
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION);
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(context, 0);
  // The certificate goes in before the key because OpenSSL then checks that the two match. The
  // add1 call takes its own reference to `chain`, so the caller still frees its copy.
  if (SSL_CTX_use_certificate(context, certificate) != 1 ||
      SSL_CTX_use_PrivateKey(context, key) != 1 ||
      (chain != nullptr && SSL_CTX_add1_chain_cert(context, chain) != 1)) {
    SSL_CTX_free(context);
    return nullptr;
  }
  return context;
}

std::vector<ContextPtr> make_fault_contexts(const HostIdentity& identity) {
  std::vector<ContextPtr> out;
  const auto second_key = host_identity::new_key();
  const auto second = host_identity::self_signed(second_key.get());
  const auto intermediate = host_identity::self_signed(second_key.get());
  const auto expired = host_identity::self_signed(identity.key.get(), -24L * 60 * 60);
  // The order of these entries is their meaning to callers. A context that could not be made stays
  // as a null entry, so the later ones keep their positions.
  out.emplace_back(make_context(second.get(), second_key.get(), nullptr), SSL_CTX_free);
  out.emplace_back(make_context(identity.certificate.get(), identity.key.get(), intermediate.get()),
                   SSL_CTX_free);
  out.emplace_back(make_context(expired.get(), identity.key.get(), nullptr), SSL_CTX_free);
  return out;
}

}  // namespace qm::host_server_tls
