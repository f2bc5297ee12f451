// Process-level tests of saving destinations without a Secret Service (its
// bus address leads nowhere, so every secret set fails): the checks of an
// object store's location, the registry file and the audit events as the
// witnesses, long pairing codes made by the test, and the secret scan over
// everything the program wrote.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "backup/transport/host_pairing.h"
#include "testing/process/destination_registry_file.h"
#include "testing/process/headless.h"
#include "testing/process/secret_scan.h"
#include "testing/test_support.h"

namespace qm::desktop::destination_save_headless_test {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::Headless;

// Long, distinctive texts, so that finding one in the program's output cannot be a coincidence.
constexpr std::string_view kSecretKey = "wJalrXUtnFEMI-K7MDENG-bPxRfiCYEXAMPLEKEY";
constexpr std::string_view kSharedSecret = "shared-secret-of-the-den-computer";

// The defaults make a request that is accepted. It carries neither `entry_id` nor
// `secret_access_key`, so unless a test adds them it creates a new entry and supplies no
// credential.
Json store_req(std::string_view host, std::string_view bucket = "bkt",
               std::string_view addressing = "path") {
  return {{"nickname", "cloud"}, {"bucket", bucket},         {"region", "eu-1"},
          {"host", host},        {"addressing", addressing}, {"access_key_id", "AKID"}};
}

// Builds the exact answer text for a refusal with this step. Dumping the message through Json adds
// the quotes and escapes, while a dash stays as plain UTF-8, as in the program's answer.
std::string refusal(std::string_view message) {
  return R"("err":{"step":"destination_not_configured","message":)" + Json(message).dump() +
         R"(,"locked_reason":null})";
}

// A long code for `address` with a pin of `pin_byte`s and the shared secret.
std::string long_code(std::string address, std::uint8_t pin_byte = 0xab) {
  CertificatePin pin;
  // Every byte is the same, so the default pin reads as "ab" repeated 32 times. Two codes made
  // with the default differ only through their address.
  pin.bytes.fill(pin_byte);
  auto details =
      PairingDetails::make(std::move(address), pin, SecretBytes::from_text(kSharedSecret));
  EXPECT_TRUE(details.has_value());
  return std::string(host_pairing::render_code(*details).text());
}

// Each test sends its commands, ends the program with finish(), and then compares the registry
// file and the audit events with what was answered. Tests that handle secrets collect the answers
// on the way and call scan_all last.
class DestinationSaveHeadlessTest : public ::testing::Test {
 protected:
  DestinationSaveHeadlessTest() {
    // The scan can only find texts it has been given, so both secrets are added before any test
    // body runs. Secrets made later must be added before scan_all.
    scan_.add(kSecretKey);
    scan_.add(kSharedSecret);
  }
  fs::path registry_file() const {
    return data_.path() / "com.kestrelia.quillmark" / "quillmark" / "backup-destinations.json";
  }
  // Needs a registry file on disk, from a save or from the test itself, since Json::parse throws
  // on empty text.
  Json registry() const { return Json::parse(testing::read_text(registry_file())); }
  std::vector<std::string> events() const {
    return testing::audit_events(data_.path(), "quillmark.bundle_lifecycle");
  }
  // The scan over everything the program wrote, after it ended.
  void scan_all(Headless& app, const std::vector<std::string>& answers) {
    for (const std::string& answer : answers) scan_.check_text("an answer", answer);
    scan_.check_text("standard error", app.stderr_text());
    // The tree holds the registry file and the audit log, so both are searched.
    scan_.check_tree(data_.path());
  }

  testing::TempDir data_;
  testing::SecretScan scan_;
};

TEST_F(DestinationSaveHeadlessTest, AnObjectStoresLocationIsCleanedAndChecked) {
  const std::string bare =
      "The endpoint is the bare host, with no path \u2014 for example storage.example.com.";
  const std::string not_dns =
      "That bucket name cannot be part of a host name, so virtual-hosted addressing cannot be "
      "used for it. Choose path-style addressing instead.";
  const struct {
    Json req;
    std::string saved_host;  // "" when refused
    std::string refused;
  } cases[] = {
      {store_req("HTTPS://10.1.2.3/"), "", bare},
      {store_req("  https://10.1.2.3//  "), "10.1.2.3", ""},
      {store_req("http://10.1.2.3:9000"), "10.1.2.3:9000", ""},
      {store_req("s3.example/bucket"), "", bare},
      {store_req("s3.example", "  "), "", "Bucket, region and endpoint host are all required."},
      {store_req("https://"), "", "Bucket, region and endpoint host are all required."},
      {store_req("s3.example", "My.Bucket", "virtual-hosted"), "", not_dns},
      {store_req("s3.example", "My.Bucket", "path"), "s3.example", ""},
      {store_req("s3.example", "a", "virtual-hosted"), "s3.example", ""},
      {store_req("s3.example", std::string(63, 'a'), "virtual-hosted"), "s3.example", ""},
      {store_req("s3.example", std::string(64, 'a'), "virtual-hosted"), "", not_dns},
      {store_req("s3.example", "-bkt", "virtual-hosted"), "", not_dns},
  };
  Headless app(data_.path());
  for (const auto& c : cases) {
    const std::string answer = app.text("save_object_store_destination", {{"req", c.req}});
    if (c.saved_host.empty()) {
      EXPECT_EQ(answer, refusal(c.refused)) << c.req.dump();
      continue;
    }
    // Reports the refusal and moves on, so one bad case does not hide the results of the others. A
    // refusal must not reach the parsing below.
    if (!answer.starts_with(R"("ok":)")) {
      ADD_FAILURE() << c.req.dump() << " was refused: " << answer;
      continue;
    }
    // The prefix `"ok":` is five characters long, and what follows it is the JSON value.
    const Json saved = Json::parse(answer.substr(5));
    EXPECT_EQ(saved["location"]["host"], c.saved_host) << c.req.dump();
    EXPECT_EQ(saved["location"]["bucket"], c.req["bucket"]) << c.req.dump();
    EXPECT_EQ(saved["credential_state"], "unreadable") << c.req.dump();
  }
  EXPECT_EQ(app.finish(), 0);
  // Five of the twelve cases are saved. Three of them share the nickname and the host s3.example,
  // yet each gets its own row, because a request without `entry_id` always adds one.
  EXPECT_EQ(registry()["destinations"].size(), 5u);
}

TEST_F(DestinationSaveHeadlessTest, ARefusedNameLeavesTheRegistryFileAsItWas) {
  testing::write_destination_registry(data_.path(),
                                      Json::array({testing::registry_store_row("s1", "h")}));
  // Taken before the program starts and compared as text, so even a change of formatting in the
  // file would show.
  const std::string before = testing::read_text(registry_file());
  Json req = store_req("s3.example");
  // Names are trimmed before they are checked, so one made only of spaces counts as empty.
  req["nickname"] = "   ";
  Headless app(data_.path());
  EXPECT_EQ(app.text("save_object_store_destination", {{"req", req}}),
            R"("err":{"step":"destination_not_configured","message":"the backup destination )"
            R"(could not be registered: the destination needs a name","locked_reason":null})");
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(testing::read_text(registry_file()), before);
  // The name is refused before the save intent is recorded, so a refused name leaves no trace in
  // the audit events either.
  EXPECT_EQ(events(), std::vector<std::string>{});
}

TEST_F(DestinationSaveHeadlessTest, AnUpdateWithoutASecretChangesTheRowAndStoresNothing) {
  Headless app(data_.path());
  const Json saved = app.ok("save_object_store_destination", {{"req", store_req("s3.example")}});
  const std::string id = saved["entry_id"];
  Json update = store_req("s3.other", "bkt2");
  // The id turns the same command into an update: the row keeps its id and takes the new name,
  // host and bucket.
  update["entry_id"] = id;
  update["nickname"] = " renamed ";
  const Json updated = app.ok("save_object_store_destination", {{"req", update}});
  EXPECT_EQ(updated["entry_id"], id);
  EXPECT_EQ(updated["nickname"], "renamed");
  EXPECT_EQ(updated["location"]["host"], "s3.other");

  // An empty key id with a secret: the entry is written, then the credential
  // refused.
  Json unusable = store_req("s3.third");
  // The blank key id is only refused after the row has been written. The caller gets an error, yet
  // the destination is in the registry, as the second row below shows.
  unusable["access_key_id"] = "  ";
  unusable["secret_access_key"] = kSecretKey;
  std::vector<std::string> answers = {
      app.text("save_object_store_destination", {{"req", unusable}})};
  EXPECT_EQ(answers[0],
            R"("err":{"step":"credential_missing","message":"backup credential is unusable: the )"
            R"(access key ID is empty","locked_reason":null})");
  answers.push_back(app.text("list_registered_destinations"));
  EXPECT_EQ(app.finish(), 0);
  const Json rows = registry()["destinations"];
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["host"], "s3.other");
  EXPECT_EQ(rows[1]["host"], "s3.third");
  // The refused answer carries no entry id, so the id has to be read from the registry file.
  const std::string third = rows[1]["id"];
  // One intent per save and nothing else. The first two saves had no secret to store, and the
  // third was refused before storing was tried, so no credential_stored event may appear. The flag
  // credential_supplied=true is recorded even though that credential was unusable.
  EXPECT_EQ(events(), (std::vector<std::string>{"backup_destination_save_intent entry_id=" + id +
                                                    " updating=false credential_supplied=false",
                                                "backup_destination_save_intent entry_id=" + id +
                                                    " updating=true credential_supplied=false",
                                                "backup_destination_save_intent entry_id=" + third +
                                                    " updating=false credential_supplied=true"}));
  // The secret key was sent with the third request, so this checks that neither the refusal nor
  // the files repeat it.
  scan_all(app, answers);
}

TEST_F(DestinationSaveHeadlessTest, AHostIsSavedRenamedAndRepairedFromLongCodes) {
  Headless app(data_.path());
  std::vector<std::string> answers;
  const Json saved =
      app.ok("save_host_destination",
             {{"req", {{"nickname", "den"}, {"pairing_code", long_code("10.0.0.52:9443")}}}});
  answers.push_back(saved.dump());
  const std::string id = saved["entry_id"];
  EXPECT_EQ(saved["location"]["address"], "10.0.0.52:9443");
  // The pin as 64 lower-case digits.
  std::string pin_hex;
  // The registry keeps the pin as plain digits. The dashed groups belong to the listing only.
  for (int i = 0; i < 32; ++i) pin_hex += "ab";
  EXPECT_EQ(registry()["destinations"][0]["fingerprint"], pin_hex);

  // Re-pairing with the same host keeps a planted cached destination id;
  // another host's code clears it.
  Json file = registry();
  file["destinations"][0]["cached_destination_id"] = "dest-1";
  // The file is changed while the program is running. The next save must pick up the planted id,
  // so the program has to read the registry again and not rely on what it wrote earlier.
  testing::write_text(registry_file(), file.dump(2));
  const Json again = app.ok(
      "save_host_destination",
      {{"req",
        {{"nickname", "den"}, {"entry_id", id}, {"pairing_code", long_code("10.0.0.52:9443")}}}});
  EXPECT_EQ(again["cached_destination_id"], "dest-1");
  // Only the address differs here, since both codes carry the same default pin. A new address is
  // therefore enough to count as another host and drop the cached id.
  const Json other = app.ok(
      "save_host_destination",
      {{"req",
        {{"nickname", "den"}, {"entry_id", id}, {"pairing_code", long_code("10.0.0.53:9443")}}}});
  EXPECT_EQ(other["cached_destination_id"], nullptr);
  EXPECT_EQ(other["location"]["address"], "10.0.0.53:9443");
  answers.push_back(again.dump());
  answers.push_back(other.dump());

  // `entry_id` alone renames, an object store too, keeping its location.
  const Json store = app.ok("save_object_store_destination",
                            {{"req", store_req("s3.example", "bkt", "virtual-hosted")}});
  // The host command is used on an object store's entry on purpose: without a pairing code it
  // touches the name only, whatever the kind of the entry.
  const Json renamed = app.ok("save_host_destination",
                              {{"req", {{"nickname", "attic"}, {"entry_id", store["entry_id"]}}}});
  EXPECT_EQ(renamed["nickname"], "attic");
  EXPECT_EQ(renamed["location"], store["location"]);

  EXPECT_EQ(
      app.text("save_host_destination",
               {{"req", {{"nickname", "den"}, {"pairing_code", long_code("den.local:9443")}}}}),
      R"("err":{"step":"destination_not_configured","message":"the backup destination could )"
      R"(not be registered: a Quillmark host is an address and a port, like 10.0.0.52:9443 )"
      "\u2014"
      R"( not a name","locked_reason":null})");
  std::string garbled = long_code("10.0.0.52:9443");
  // Swaps one character for one that is sure to differ: 'A' becomes 'B', anything else becomes
  // 'A'. One wrong character must be enough for the code to be refused.
  garbled[10] = garbled[10] == 'A' ? 'B' : 'A';
  EXPECT_EQ(app.text("save_host_destination",
                     {{"req", {{"nickname", "den"}, {"pairing_code", garbled}}}}),
            refusal("That pairing code could not be read. Check it against the other computer's "
                    "screen, or show a fresh one there."));
  // A null pairing code counts as none, and there is no entry id either, so nothing says what to
  // save.
  EXPECT_EQ(app.text("save_host_destination",
                     {{"req", {{"nickname", "den"}, {"pairing_code", nullptr}}}}),
            refusal("the request carried neither an entry id nor a pairing code"));
  EXPECT_EQ(app.finish(), 0);

  // No Secret Service answers: each set fails, and the event says so.
  const std::vector<std::string> all = events();
  // The first save records its intent and then the outcome of storing the credential, which puts
  // that outcome at index 1. The save itself succeeded although the secret was not stored.
  EXPECT_EQ(all[1], "backup_destination_credential_stored entry_id=" + id +
                        " kind=quillmark_host stored=false");
  // The long code contains the shared secret in encoded form, which a search for the plain secret
  // would miss. It is made again from the same address, pin and secret as the one sent.
  scan_.add(long_code("10.0.0.52:9443"));
  scan_all(app, answers);
}

// Arguments are refused before any event; an unknown word names both words.
TEST_F(DestinationSaveHeadlessTest, ArgumentsAreTakenAsTheRecordsSay) {
  Headless app(data_.path());
  // The null pairing code is accepted as an argument, so the complaint is about the missing
  // nickname alone.
  EXPECT_EQ(app.text("save_host_destination", {{"req", {{"pairing_code", nullptr}}}}),
            testing::err_text("invalid args `req` for command `save_host_destination`: missing "
                              "field `nickname`"));
  EXPECT_EQ(app.text("save_object_store_destination",
                     {{"req", store_req("s3.example", "bkt", "virtual_hosted")}}),
            testing::err_text("invalid args `req` for command `save_object_store_destination`: "
                              "unknown variant `virtual_hosted`, expected `virtual-hosted` or "
                              "`path`"));
  // Has to be checked before the save below, which is accepted and records an event of its own.
  EXPECT_EQ(events(), std::vector<std::string>{});
  Json map_form = store_req("s3.example");
  // A choice may also be written as an object with the word as its key and null as its value. The
  // answer gives it back as the plain word, and the unknown key "extra" is ignored.
  map_form["addressing"] = {{"path", nullptr}};
  map_form["extra"] = 1;
  EXPECT_EQ(app.ok("save_object_store_destination", {{"req", map_form}})["location"]["addressing"],
            "path");
  EXPECT_EQ(app.finish(), 0);
}

}  // namespace qm::desktop::destination_save_headless_test
