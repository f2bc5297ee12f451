// Connecting saved paired hosts against the real quillmark-host on loopback,
// each case with a host of its own and an empty storage folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "backup/destination/destination_dispatch_connect.h"
#include "backup/objects/destination_marker.h"
#include "testing/backup/host_destination.h"
#include "testing/backup/registered_destination.h"
#include "testing/test_support.h"

namespace qm::destination_dispatch::destination_connect_host_test {

using qm::testing::destination_events;

// The host saved as the pairing showed it, with the address as given, its
// shared secret stored under the entry id.
std::string save_host(qm::testing::RegisteredDestinations& saved,
                      const qm::testing::HostProcess& host, std::string address) {
  const std::string id = saved.add(destination::HostLocation{std::move(address), host.pin_hex()});
  EXPECT_TRUE(saved.session().credential_store().set_host_secret(
      id, host.details().shared_secret().bytes()));
  return id;
}

TEST(DestinationConnectHost, AnAddressStoredWithWhiteSpaceConnectsAndAFreshHostGetsItsMarker) {
  qm::testing::OwnHost own;
  qm::testing::RegisteredDestinations saved;
  const std::string stored = " " + own.host().address() + " ";
  const std::string id = save_host(saved, own.host(), stored);
  qm::testing::LogCapture log;
  auto connector = connect_transport(saved.session(), id, "backup");
  ASSERT_TRUE(connector.has_value()) << connector.error().debug();
  EXPECT_EQ(connector->host(), own.host().address());
  EXPECT_EQ(connector->kind_word(), "quillmark_host");
  const std::string run = connector->run_id();
  // The open names the address as stored, quoted for its spaces.
  EXPECT_EQ(destination_events(log),
            std::vector<std::string>{"INFO backup_destination_open_intent run_id=" + run +
                                     " entry_id=" + id + " host=\"" + stored +
                                     "\" kind=quillmark_host location=\"" + stored +
                                     "\" operation=backup"});
  const auto cached = saved.cached_id(id);
  ASSERT_TRUE(cached.has_value());
  const auto marker = qm::testing::stored_marker(own.host().start().storage);
  EXPECT_EQ(DestinationMarker::parse(marker).value(), *cached);

  // Every transport the connector builds is bound to its run and names the
  // marker's identity; the second connect finds the marker and writes nothing.
  for (int i = 0; i < 2; ++i) {
    auto made = connector->connect();
    ASSERT_TRUE(made.has_value()) << made.error().debug();
    auto& client = std::get<HostTransport>(*made);
    EXPECT_EQ(client.current_run_id(), run);
    EXPECT_EQ(client.destination_id(), *cached);
    EXPECT_TRUE(client.head(*ObjectKey::parse(std::string(DestinationMarker::kObjectKey))));
  }
  const auto written = saved.registry_state();
  auto again = connect_transport(saved.session(), id, "backup");
  ASSERT_TRUE(again.has_value()) << again.error().debug();
  EXPECT_EQ(saved.registry_state(), written);
  EXPECT_EQ(saved.cached_id(id), cached);
}

}  // namespace qm::destination_dispatch::destination_connect_host_test
