// Process-level tests of the destination commands: the real `quillmark
// --headless` with its application data folder in a temporary folder, the
// registry file written behind its back, and no Secret Service answering
// (its bus address leads nowhere), so every credential is unreadable.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "testing/process/destination_registry_file.h"
#include "testing/process/headless.h"
#include "testing/test_support.h"

namespace qm::desktop::destination_headless_test {

using Json = nlohmann::ordered_json;
using testing::Headless;

// Sixty-four upper-case hex digits, so 32 bytes. The listing must show the same pin in lower case
// and in dashed groups of four, which an already lower-case pin could not prove.
const std::string kUpperPin = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";

class DestinationHeadlessTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so a registry written by one test is never seen
  // by another.
  testing::TempDir data_;
};

// No registry file is written here. A missing file counts as an empty registry and is not an
// error, unlike a registry that exists but cannot be used.
TEST_F(DestinationHeadlessTest, WithoutARegistryTheListIsEmpty) {
  Headless app(data_.path());
  EXPECT_EQ(app.text("list_registered_destinations"),
            testing::ok_text(R"({"destinations":[],"skipped_rows":0})"));
  EXPECT_EQ(app.finish(), 0);
}

TEST_F(DestinationHeadlessTest, EveryServedRowIsDescribedInFileOrderBesideTheSkippedCount) {
  // Starts as a complete host row and loses one required field, so the missing address is what
  // gets it skipped. The row "bad-1" below covers the other way to be skipped, an unknown kind.
  Json damaged = testing::registry_host_row("bad-2", "10.0.0.5:9443", kUpperPin);
  damaged.erase("address");
  // The skipped rows stand between and after the good ones. The good rows must still come out as
  // entries 0 and 1, in file order and with no gaps.
  testing::write_destination_registry(
      data_.path(), Json::array({testing::registry_host_row("host-1", "127.0.0.1:9443", kUpperPin),
                                 Json{{"id", "bad-1"}, {"kind", "teleporter"}},
                                 testing::registry_store_row("store-1", "s3.example"), damaged}));
  Headless app(data_.path());
  const Json list = app.ok("list_registered_destinations");
  EXPECT_EQ(list["skipped_rows"], 2);
  // This has to stop the test on failure, because the lines below index a const array, where an
  // index past the end is undefined behaviour.
  ASSERT_EQ(list["destinations"].size(), 2u) << list.dump();

  const Json& host = list["destinations"][0];
  EXPECT_EQ(host["entry_id"], "host-1");
  // The pin "00112233..." is expected as "0011-2233-...". With ordered_json the comparison covers
  // the order of the keys as well as their values.
  EXPECT_EQ(host["location"],
            Json::parse(R"({"kind":"host","address":"127.0.0.1:9443","fingerprint":
              "0011-2233-4455-6677-8899-aabb-ccdd-eeff-0011-2233-4455-6677-8899-aabb-ccdd-eeff"})"));
  EXPECT_EQ(host["cost"]["reach"], "same_machine");
  EXPECT_EQ(host["cost"]["local_address"], "127.0.0.1");
  EXPECT_EQ(host["cost"]["same_segment"], true);
  EXPECT_EQ(host["cost"]["leaves_local_network"], false);
  EXPECT_EQ(host["cost"]["incurs_vendor_charges"], false);
  EXPECT_EQ(host["cost"]["summary"],
            "This same computer. No service charges, and nothing leaves the machine. This "
            "computer reaches it from 127.0.0.1.");
  EXPECT_EQ(host["cost"]["caution"],
            "This address is this same computer, so a backup here is not a second copy \u2014 it "
            "would be lost with the machine it is stored on.");
  // Without a Secret Service the row is still listed, and only its credential state tells of the
  // trouble.
  EXPECT_EQ(host["credential_state"], "unreadable");
  EXPECT_EQ(host["cached_destination_id"], nullptr);

  const Json& store = list["destinations"][1];
  EXPECT_EQ(store["entry_id"], "store-1");
  EXPECT_EQ(store["location"]["kind"], "object_store");
  EXPECT_EQ(store["cost"],
            Json::parse(R"({"incurs_vendor_charges":true,"leaves_local_network":true,)"
                        R"("reach":null,"local_address":null,"same_segment":null,)"
                        R"("summary":"Storage at s3.example \u2014 a cloud service. It charges )"
                        R"(for storage and for transfer, and your notes travel over the Internet )"
                        R"(to reach it.","caution":null})"));
  EXPECT_EQ(store["credential_state"], "unreadable");
  EXPECT_EQ(app.finish(), 0);
}

TEST_F(DestinationHeadlessTest, ARegistryOfAFutureVersionIsRefused) {
  // The last argument is the version written to the file. The whole file is refused for it, where
  // a bad row would only be skipped and counted.
  testing::write_destination_registry(data_.path(),
                                      Json::array({testing::registry_store_row("s", "h")}), 3);
  Headless app(data_.path());
  EXPECT_EQ(app.text("list_registered_destinations"),
            R"("err":{"step":"destination_registry_unreadable","message":"the backup destination )"
            R"(registry could not be read: FutureSchema","locked_reason":null})");
  EXPECT_EQ(app.finish(), 0);
}

// Neither XDG_DATA_HOME nor HOME: the program has no application data
// folder, and the listing says the registry could not be read.
TEST_F(DestinationHeadlessTest, WithoutAnApplicationDataFolderTheRegistryIsUnreadable) {
  // The env prefix removes both variables from the program's environment, so it cannot find the
  // temporary folder. The answer is then an Io error and not the empty list of a missing file.
  Headless app(data_.path(), {"env", "-u", "XDG_DATA_HOME", "-u", "HOME"});
  EXPECT_EQ(app.text("list_registered_destinations"),
            R"("err":{"step":"destination_registry_unreadable","message":"the backup destination )"
            R"(registry could not be read: Io","locked_reason":null})");
  EXPECT_EQ(app.finish(), 0);
}

}  // namespace qm::desktop::destination_headless_test
