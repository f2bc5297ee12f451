// Process-level tests of pairing by short code: the real quillmark-host
// started with --print-pairing on loopback, the real `quillmark --headless`
// pairing with it (no Secret Service answers, so each secret set fails and
// the event says so), the registry file, the audit events and the host's
// own pairings folder as the witnesses, and the secret scan over everything
// the program wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "backup/transport/host_pairing.h"
#include "backup/transport/host_pairing_channel.h"
#include "backup/transport/host_pairing_short.h"
#include "platform/hex.h"
#include "testing/backup/host_process.h"
#include "testing/process/headless.h"
#include "testing/process/secret_scan.h"
#include "testing/small_filesystem.h"
#include "testing/test_support.h"

namespace qm::desktop::destination_pair_headless_test {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::Headless;
using testing::HostProcess;

constexpr std::string_view kIntent = "backup_short_code_pair_intent kind=quillmark_host";

Json pair_req(std::string_view address, std::string_view code) {
  return {{"req", {{"nickname", " den "}, {"address", address}, {"short_code", code}}}};
}

std::string refusal(std::string_view message) {
  return R"("err":{"step":"destination_not_configured","message":)" + Json(message).dump() +
         R"(,"locked_reason":null})";
}

class DestinationPairHeadlessTest : public ::testing::Test {
 protected:
  DestinationPairHeadlessTest() { fs::create_directories(host_dir_.path() / "storage"); }

  // A start of the one host this test pairs with, offering a fresh short
  // code; every start keeps the same certificate.
  testing::HostStart offering() const {
    return {host_dir_.path() / "state", host_dir_.path() / "storage", {"--print-pairing"}};
  }
  fs::path registry_file() const {
    return data_.path() / "com.kestrelia.quillmark" / "quillmark" / "backup-destinations.json";
  }
  Json registry() const { return Json::parse(testing::read_text(registry_file())); }
  std::vector<std::string> events() const {
    return testing::audit_events(data_.path(), "quillmark.bundle_lifecycle");
  }
  // The shared secrets the host keeps, one per pairing it made.
  std::vector<std::string> host_secrets() const {
    std::vector<std::string> secrets;
    for (const auto& file : fs::directory_iterator(host_dir_.path() / "state" / "pairings")) {
      if (file.path().extension() == ".secret") secrets.push_back(testing::read_text(file.path()));
    }
    return secrets;
  }
  // The scan over everything the program wrote, after it ended.
  void scan_all(Headless& app, const std::vector<std::string>& answers) {
    for (const std::string& answer : answers) scan_.check_text("an answer", answer);
    scan_.check_text("standard error", app.stderr_text());
    scan_.check_tree(data_.path());
  }

  testing::TempDir data_;
  testing::TempDir host_dir_;
  testing::SecretScan scan_;
};

TEST_F(DestinationPairHeadlessTest, TwoCodesFromOneHostGiveTwoEntries) {
  Headless app(data_.path());
  std::vector<std::string> answers;
  std::vector<std::string> ids;
  std::string address;
  std::string pin;
  for (int start = 0; start < 2; ++start) {
    HostProcess host(offering());
    address = host.address();
    pin = host.pin_hex();
    scan_.add(host.code());
    answers.push_back(app.text("pair_with_short_code",
                               pair_req("  " + host.address() + " ", " " + host.code() + " ")));
    ASSERT_TRUE(answers.back().starts_with(R"("ok":)")) << answers.back() << host.log();
    const Json saved = Json::parse(answers.back().substr(5));
    EXPECT_EQ(saved["nickname"], "den");
    EXPECT_EQ(saved["location"]["address"], host.address());
    EXPECT_EQ(saved["credential_state"], "unreadable");
    ids.push_back(saved["entry_id"]);
  }
  answers.push_back(app.text("list_registered_destinations"));
  EXPECT_EQ(app.finish(), 0);
  EXPECT_NE(ids[0], ids[1]);

  // Two rows, each with the host's pin; the second start's port is the
  // address of the last one.
  const Json rows = registry()["destinations"];
  ASSERT_EQ(rows.size(), 2u);
  for (const Json& row : rows) EXPECT_EQ(row["fingerprint"], pin);
  EXPECT_EQ(rows[1]["address"], address);

  std::vector<std::string> expected;
  for (const std::string& id : ids) {
    expected.insert(expected.end(),
                    {std::string(kIntent),
                     "backup_destination_save_intent entry_id=" + id +
                         " kind=quillmark_host updating=false credential_supplied=true",
                     "backup_destination_credential_stored entry_id=" + id +
                         " kind=quillmark_host stored=false"});
  }
  EXPECT_EQ(events(), expected);

  // The host made one pairing per code; neither its secret nor the long
  // code it makes shows anywhere.
  const std::vector<std::string> secrets = host_secrets();
  ASSERT_EQ(secrets.size(), 2u);
  CertificatePin certificate;
  const auto pin_bytes = from_hex(pin);
  ASSERT_TRUE(pin_bytes && pin_bytes->size() == CertificatePin::kSize);
  std::copy(pin_bytes->begin(), pin_bytes->end(), certificate.bytes.begin());
  for (const std::string& secret : secrets) {
    scan_.add(secret);
    auto details = PairingDetails::make(address, certificate, SecretBytes::from_text(secret));
    ASSERT_TRUE(details.has_value());
    scan_.add(host_pairing::render_code(*details).text());
  }
  scan_all(app, answers);
}

TEST_F(DestinationPairHeadlessTest, AFailedPairingSavesNothingAndSaysWhatToDo) {
  Headless app(data_.path());
  std::vector<std::string> answers;
  std::string address;
  {
    HostProcess host(offering());
    address = host.address();
    scan_.add(host.code());
    const SecretBytes other = host_pairing_short::new_password();
    const ShortPairingCode wrong = host_pairing_short::render_code(other.bytes().first<5>());
    ASSERT_NE(wrong.text(), host.code());
    scan_.add(wrong.text());
    answers.push_back(app.text("pair_with_short_code", pair_req(host.address(), wrong.text())));
    EXPECT_EQ(answers.back(),
              refusal("That computer would not pair. The code may have expired or already been "
                      "used \u2014 show a fresh one there and try again."));
    EXPECT_NE(host.log().find("POST /pair/confirm - 403\n"), std::string::npos) << host.log();

    // A code of the wrong shape never reaches the host.
    answers.push_back(app.text("pair_with_short_code", pair_req(host.address(), "QMPS1-ABCDE")));
    EXPECT_EQ(answers.back(),
              refusal("That code could not be read. Check it against the other computer's "
                      "screen \u2014 it is five letters, then two groups of five."));
  }
  // The host has gone: nothing listens at its address.
  const SecretBytes password = host_pairing_short::new_password();
  const ShortPairingCode code = host_pairing_short::render_code(password.bytes().first<5>());
  answers.push_back(app.text("pair_with_short_code", pair_req(address, code.text())));
  EXPECT_EQ(answers.back(),
            refusal("That computer did not answer. Check it is switched on, that Quillmark's "
                    "host is running there, and that the address is right."));
  EXPECT_EQ(app.finish(), 0);

  EXPECT_FALSE(fs::exists(registry_file()));
  EXPECT_EQ(events(), std::vector<std::string>(3, std::string(kIntent)));
  EXPECT_EQ(host_secrets(), std::vector<std::string>{});
  scan_all(app, answers);
}

// A host whose state folder's disk is full cannot record the pairing: the
// user is told so, nothing is saved, and the code is still the host's to
// pair with once there is room.
TEST_F(DestinationPairHeadlessTest, AHostOutOfSpaceSaysSo) {
  auto small = testing::mount_small_filesystem(1'048'576);
  if (!small) GTEST_SKIP() << small.error();
  fs::create_directory_symlink(small->root(), host_dir_.path() / "state");
  Headless app(data_.path());
  HostProcess host(offering());
  scan_.add(host.code());
  ASSERT_TRUE(small->fill());
  std::vector<std::string> answers;
  answers.push_back(app.text("pair_with_short_code", pair_req(host.address(), host.code())));
  EXPECT_EQ(answers.back(),
            refusal("That computer could not record the pairing: the backup host is out of "
                    "space. Free some space there, then try again with the same code while it "
                    "is shown."));
  EXPECT_EQ(app.finish(), 0);
  EXPECT_FALSE(fs::exists(registry_file()));
  EXPECT_EQ(events(), std::vector<std::string>{std::string(kIntent)});
  EXPECT_EQ(host_secrets(), std::vector<std::string>{});
  scan_all(app, answers);
  small->unfill();
  EXPECT_TRUE(host_pairing_short::pair(host.address(), host.code()).has_value());
}

// A missing key is refused before the handler runs, so before any event.
TEST_F(DestinationPairHeadlessTest, AMissingAddressOrCodeIsRefusedBeforeAnyEvent) {
  Headless app(data_.path());
  for (const std::string_view missing : {"address", "short_code", "nickname"}) {
    Json args = pair_req("127.0.0.1:9", "QMPS1-00000-00000");
    args["req"].erase(std::string(missing));
    EXPECT_EQ(app.text("pair_with_short_code", args),
              testing::err_text("invalid args `req` for command `pair_with_short_code`: missing "
                                "field `" +
                                std::string(missing) + "`"));
  }
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(events(), std::vector<std::string>{});
}

}  // namespace qm::desktop::destination_pair_headless_test
