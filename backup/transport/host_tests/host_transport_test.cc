// The host transport against the shared host of the CTest fixture
// "paired_host": what its real replies give, in every build (the cases that
// need a fault plan are host_transport_hooks_test.cc's).
#include "backup/transport/host_transport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/random.h"
#include "testing/backup/host_destination.h"
#include "testing/backup/object_store_support.h"
#include "testing/backup/object_text.h"
#include "testing/backup/paired_host_fixture.h"
#include "testing/backup/streams.h"

namespace qm::backup::host_transport_test {

using qm::testing::key_of;
using qm::testing::paired_host;
using qm::testing::reason_of;

// Keys of this process alone: the fixture's host outlives it.
std::string own_key(std::string_view name) {
  // The process id keeps runs that share one host apart, while repeated calls within a run give
  // the same key: in process 4321, "a" becomes "transport-4321/a".
  return "transport-" + std::to_string(::getpid()) + "/" + std::string(name);
}

TEST(HostTransport, AWrongSecretIsRefusedAndTheRightOneServes) {
  const auto& details = paired_host().details();
  std::array<std::uint8_t, 32> other{};
  random_bytes(other);
  // The stranger has the host's real address and pin, so the random secret is the one thing left
  // for the host to refuse.
  auto stranger = HostTransport::create(details.address(), SecretBytes(other), "id",
                                        host_tls::pinned_config(details.pin()).value());
  ASSERT_TRUE(stranger.has_value());
  stranger->bind_run("stranger-run");
  EXPECT_EQ(reason_of(stranger->get(key_of(own_key("a")))), "host_refused_signature");
  EXPECT_EQ(reason_of(stranger->put(key_of(own_key("a")), qm::testing::byte_span("x"))),
            "host_refused_signature");

  auto client = qm::testing::paired_transport(paired_host());
  ASSERT_TRUE(client.put(key_of(own_key("a")), qm::testing::byte_span("the body")));
  auto head = client.head(key_of(own_key("a")));
  ASSERT_TRUE(head.has_value() && head->has_value());
  // The refused put aimed "x" at this same key; a size of 8 and the hash show that "the body" is
  // what is stored.
  EXPECT_EQ(**head, (ObjectMeta{own_key("a"), sha256_hex("the body"), 8}));
  EXPECT_EQ(reason_of(client.delete_object(key_of(own_key("a")))), "success");
  // The key existed a moment ago, so this error shows both that the first delete took effect and
  // that deleting a missing object is not a success.
  EXPECT_EQ(reason_of(client.delete_object(key_of(own_key("a")))),
            "DestinationObjectMissing { key: \"" + own_key("a") + "\" }");
}

TEST(HostTransport, APinOfAnotherCertificateIsRefusedBeforeAnythingIsSent) {
  const auto& details = paired_host().details();
  CertificatePin wrong = details.pin();
  // Flipping one bit gives a different pin whatever the byte was: 0x00 becomes 0x01 and 0x01
  // becomes 0x00. The secret below stays the right one.
  wrong.bytes[0] ^= 1;
  auto client = HostTransport::create(details.address(), details.shared_secret().clone(), "id",
                                      host_tls::pinned_config(wrong).value());
  ASSERT_TRUE(client.has_value());
  client->bind_run("pin-run");
  EXPECT_EQ(reason_of(client->space()), "certificate_not_pinned");
}

}  // namespace qm::backup::host_transport_test
