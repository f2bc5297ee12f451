// The saved destinations of the encrypted suites (open_suite.h), one per
// remote kind: a fresh bucket of the tests' object store saved path style
// with its credential stored, and a paired host of the case's own saved as
// its pairing showed it with its shared secret stored.
//
// MotoSaved needs the object-store fixture (QM_MOTO_FIXTURE, store_tests/);
// HostSaved a program that may start quillmark-host (host_tests/): include
// this header after moto_destination.h or host_destination.h, and only the
// kind that header brings is declared.
#pragma once

#include <string>

#include "backup/format/backup_session.h"
#include "backup/transport/http_agent.h"
#include "testing/backup/registered_destination.h"

namespace qm::testing {

#ifdef QM_MOTO_FIXTURE
struct MotoSaved {
  using Transport = ObjectStoreTransport;

  static std::string address() { return "127.0.0.1:" + std::to_string(MotoStore::shared().port); }
  std::string save(RegisteredDestinations& saved, BackupSession& session) {
    bucket = fresh_bucket();
    create_bucket(bucket);
    const std::string id = saved.add(destination::ObjectStoreLocation{
        bucket, "us-east-1", address(), ObjectStoreAddressing::Path});
    const auto& moto = MotoStore::shared();
    auto credential = ObjectStoreCredential::create(moto.access_key_id,
                                                    SecretBytes::from_text(moto.secret_access_key));
    EXPECT_TRUE(session.credential_store().set_object_store_credential(id, *credential));
    return id;
  }
  HttpAgentSeams seams() const { return {MotoStore::shared().ca_file, {}}; }

  std::string bucket;
};
#endif

#ifdef QM_PAIRED_HOST_FIXTURE
struct HostSaved {
  using Transport = HostTransport;

  std::string save(RegisteredDestinations& saved, BackupSession& session) {
    const std::string id =
        saved.add(destination::HostLocation{own.host().address(), own.host().pin_hex()});
    EXPECT_TRUE(session.credential_store().set_host_secret(
        id, own.host().details().shared_secret().bytes()));
    return id;
  }
  HttpAgentSeams seams() const { return {}; }

  OwnHost own;
};
#endif

}  // namespace qm::testing
