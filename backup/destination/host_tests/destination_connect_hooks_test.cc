// Connecting a saved paired host whose replies a fault plan shapes, with the
// host's request log as the witness of the run each request carried.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "backup/destination/destination_dispatch_connect.h"
#include "backup/objects/destination_marker.h"
#include "testing/backup/planned_host.h"
#include "testing/backup/registered_destination.h"
#include "testing/test_support.h"

namespace qm::destination_dispatch::destination_connect_hooks_test {

using nlohmann::json;

// A host of its own with a fault plan and a request log, saved as a
// destination with its secret stored.
class DestinationConnectFaults : public qm::testing::SavedPlannedHost {
 protected:
  void SetUp() override {
    SavedPlannedHost::SetUp();
    store_secret();
  }
};

TEST_F(DestinationConnectFaults, EveryRequestOfTheConnectAndItsTransportsCarriesTheRun) {
  auto connector = connect_transport(saved_.session(), id_, "backup");
  ASSERT_TRUE(connector.has_value()) << connector.error().debug();
  for (int i = 0; i < 2; ++i) {
    auto made = connector->connect();
    ASSERT_TRUE(made.has_value()) << made.error().debug();
    EXPECT_TRUE(std::get<HostTransport>(*made).space().has_value());
  }
  const auto lines = logged();
  // The marker read, its write and read-back, and the two transports' asks.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(connector->run_id().ends_with("00")) << connector->run_id();
  for (const auto& line : lines) EXPECT_EQ(line["run"], connector->run_id()) << line.dump();
}

// The identity is recorded on the registry as it is once the marker step
// ends: what was saved and removed while it waited stays so.
TEST_F(DestinationConnectFaults, EditsMadeWhileTheMarkerIsReadSurviveTheIdentityRecord) {
  const std::string removed = saved_.add(destination::ObjectStoreLocation{
      "gone", "us-east-1", "s3.example.com", ObjectStoreAddressing::Path});
  plan(json::array(
      {{{"route", "/backup/object/get/"}, {"count", 1}, {"stall_before_head_ms", 1500}}}));
  qm::testing::LogCapture log;
  std::atomic<bool> done{false};
  auto connecting = std::async(std::launch::async, [&] {
    auto result = connect_transport(saved_.session(), id_, "backup");
    done = true;
    return result;
  });
  // The marker read has been sent (its intent written) and is held.
  while (log.lines_with("backup_transport_intent").empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::string added = saved_.add(destination::ObjectStoreLocation{
      "added", "us-east-1", "s3.example.com", ObjectStoreAddressing::Path});
  ASSERT_TRUE(destination::DestinationRegistry::edit_file(
      saved_.app(),
      [&](destination::DestinationRegistry& registry) { return registry.remove(removed); }));
  ASSERT_FALSE(done) << "the edits were made while the connect waited";

  auto connector = connecting.get();
  ASSERT_TRUE(connector.has_value()) << connector.error().debug();
  EXPECT_TRUE(saved_.entry(added).has_value());
  EXPECT_EQ(saved_.entry(removed), std::nullopt);
  const auto cached = saved_.cached_id(id_);
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(
      DestinationMarker::parse(qm::testing::stored_marker(planned_.host().start().storage)).value(),
      *cached);
}

}  // namespace qm::destination_dispatch::destination_connect_hooks_test
