// The destination commands against a real Secret Service: secrets put in
// gnome-keyring through the credential store (as the save commands will),
// then read back, or forgotten, by the real `quillmark --headless` on the
// same private bus, with secret-tool as the outside reader.
// This program runs only under the Secret Service fixture
// (testing/secret_service/with-secret-service.sh).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "backup/destination/backup_manifest.h"
#include "backup/destination/destination_layout.h"
#include "backup/destination/key_witness.h"
#include "backup/format/credential_store.h"
#include "backup/format/envelope_transport.h"
#include "backup/format/key_store.h"
#include "backup/format/secret_service_store.h"
#include "backup/transport/host_pairing.h"
#include "backup/transport/host_tls.h"
#include "backup/transport/host_transport.h"
#include "platform/hex.h"
#include "testing/backup/host_destination.h"
#include "testing/backup/sealed_destination.h"
#include "testing/process/destination_registry_file.h"
#include "testing/process/headless.h"
#include "testing/process/program.h"
#include "testing/process/secret_scan.h"
#include "testing/test_support.h"

namespace qm::desktop::destination_keyring_test {

using Json = nlohmann::ordered_json;

TEST(DestinationKeyring, TheListingShowsWhichSecretsTheKeyringHolds) {
  const std::string pin(64, 'a');
  // The test writes the secrets in its own process, and the program started later reads them back.
  // The two meet only in the keyring, under the service name kBackupServiceName.
  NativeCredentialStore credentials(std::string(kBackupServiceName), secret_service_store());
  // Only the first byte is 7; the language sets the other 31 to zero. The listing is compared by
  // credential state alone, so the value itself plays no part.
  const std::uint8_t secret[32] = {7};
  ASSERT_TRUE(credentials.set_host_secret("host-held", secret).has_value());
  auto credential = ObjectStoreCredential::create("AKID", SecretBytes::from_text("s3cret"));
  ASSERT_TRUE(credential.has_value());
  ASSERT_TRUE(credentials.set_object_store_credential("store-held", *credential).has_value());
  // A host secret says nothing of an object store under the same id.
  ASSERT_TRUE(credentials.set_host_secret("store-other", secret).has_value());

  testing::TempDir data;
  // Each kind of destination gets one row whose secret is held and one whose secret is not, so a
  // state that ignored the kind or the entry id would show. The file has to be in place before the
  // program below starts.
  testing::write_destination_registry(
      data.path(), Json::array({testing::registry_host_row("host-held", "10.0.0.5:9443", pin),
                                testing::registry_host_row("host-none", "10.0.0.6:9443", pin),
                                testing::registry_store_row("store-held", "s3.example"),
                                testing::registry_store_row("store-other", "s3.example")}));
  testing::Headless app(data.path());
  const Json list = app.ok("list_registered_destinations");
  // All entries are joined into one string, so a single comparison covers the states, the order
  // and the number of entries: a missing, additional or swapped entry changes the text. Each pair
  // ends in a space, which is why the expected text does too.
  std::string states;
  for (const Json& entry : list["destinations"]) {
    states += entry["entry_id"].get<std::string>() + "=" +
              entry["credential_state"].get<std::string>() + " ";
  }
  EXPECT_EQ(states, "host-held=held host-none=not_saved store-held=held store-other=not_saved ");
  EXPECT_EQ(app.finish(), 0);
}

// `secret-tool lookup` of a backup entry: its value as printed, or "" when
// there is none.
std::string lookup(const std::string& user) {
  // The reader is a process of its own, so it sees what is in the keyring and not what the program
  // believes it stored. The output is not trimmed, and callers compare it with the exact stored
  // text. Any exit status but 0 becomes "", so a caller that relies on a value being there must
  // check for "" itself.
  const auto run = testing::run_program(
      {"secret-tool", "lookup", "service", std::string(kBackupServiceName), "user", user});
  return run.status == 0 ? run.out : "";
}

// Two new entries are saved, a host from its pairing code and an object store from its fields, and
// the store is then saved again without a secret. After each step the keyring is read from
// outside, and at the end the audit events and everything the program wrote are checked.
TEST(DestinationKeyring, SavesStoreTheirSecretsUnderTheEntryAndAnUpdateWithoutOneKeepsIt) {
  constexpr std::string_view kSecretKey = "wJalrXUtnFEMI-K7MDENG-bPxRfiCYEXAMPLEKEY";
  constexpr std::string_view kShared = "shared-secret-of-the-den-computer";
  CertificatePin pin;
  pin.bytes.fill(0x5a);
  // No host is started at this address, so the save has to succeed from the pairing code alone.
  // `details` is kept because the keyring's blob is later compared with the hex form of its
  // secret.
  auto details = PairingDetails::make("10.0.0.52:9443", pin, SecretBytes::from_text(kShared));
  ASSERT_TRUE(details.has_value());
  const std::string code(host_pairing::render_code(*details).text());

  testing::TempDir data;
  testing::Headless app(data.path());
  const Json host =
      app.ok("save_host_destination", {{"req", {{"nickname", "den"}, {"pairing_code", code}}}});
  EXPECT_EQ(host["credential_state"], "held");
  // The request carries no entry id; the program picks one and answers it. The keyring user names
  // and the expected events below are built from it.
  const std::string host_id = host["entry_id"];
  // The keyring holds the long code's own secret, in the stored blob's form.
  EXPECT_EQ(lookup("hostpeer-credential:" + host_id),
            R"({"v":1,"shared_secret":")" + to_hex(details->shared_secret().bytes()) + R"("})");

  const Json store_req = {{"nickname", "cloud"},
                          {"bucket", "bkt"},
                          {"region", "eu-1"},
                          {"host", "s3.example"},
                          {"addressing", "path"},
                          {"access_key_id", "AKID"},
                          {"secret_access_key", kSecretKey}};
  const Json store = app.ok("save_object_store_destination", {{"req", store_req}});
  EXPECT_EQ(store["credential_state"], "held");
  const std::string store_id = store["entry_id"];
  // The whole blob is kept as it was read, so that the check after the update compares every
  // character and not just whether an entry exists.
  const std::string stored = lookup("objectstore-credential:" + store_id);
  // lookup gives "" for an entry that is not there. Without this check the comparison after the
  // update would also pass if the credential had never been stored, as "" equals "".
  EXPECT_FALSE(stored.empty());

  // Without a secret, even with another key id, the stored credential stays.
  Json update = store_req;
  // The field is taken out rather than sent empty, so the request really carries no secret.
  update.erase("secret_access_key");
  // The entry id is what turns the save into an update of the first store: the event for this
  // request reads updating=true, while the first save, sent without an id, reads updating=false.
  update["entry_id"] = store_id;
  update["access_key_id"] = "OTHER";
  const Json updated = app.ok("save_object_store_destination", {{"req", update}});
  EXPECT_EQ(updated["credential_state"], "held");
  EXPECT_EQ(lookup("objectstore-credential:" + store_id), stored);
  EXPECT_EQ(app.finish(), 0);

  // Three saves give five events. Each new entry has an intent followed by the result of storing
  // its credential; the update has its intent alone, with credential_supplied=false, because there
  // was no secret to store. The whole list is compared, so an additional event or another order
  // fails as well.
  const auto events = testing::audit_events(data.path(), "quillmark.bundle_lifecycle");
  EXPECT_EQ(events,
            (std::vector<std::string>{
                "backup_destination_save_intent entry_id=" + host_id +
                    " kind=quillmark_host updating=false credential_supplied=true",
                "backup_destination_credential_stored entry_id=" + host_id +
                    " kind=quillmark_host stored=true",
                "backup_destination_save_intent entry_id=" + store_id +
                    " updating=false credential_supplied=true",
                "backup_destination_credential_stored entry_id=" + store_id + " stored=true",
                "backup_destination_save_intent entry_id=" + store_id +
                    " updating=true credential_supplied=false"}));
  // The scan is given each secret in the form the test handed over, plus the pairing code, which
  // carries the shared secret in another writing. It covers the program's three ways out besides
  // the keyring: its answers, its standard error and its data folder. It runs after finish, when
  // the program has written its last file.
  testing::SecretScan scan;
  scan.add(kSecretKey);
  scan.add(kShared);
  scan.add(code);
  scan.check_text("answers", host.dump() + store.dump() + updated.dump());
  scan.check_text("standard error", app.stderr_text());
  scan.check_tree(data.path());
}

// Every file under `root` with its size, as "path size" lines in path order.
std::string tree_of(const std::filesystem::path& root) {
  std::vector<std::string> lines;
  // Folders are walked but give no line of their own, so the text lists files only, with paths
  // relative to `root`.
  for (const auto& file : std::filesystem::recursive_directory_iterator(root)) {
    if (!file.is_regular_file()) continue;
    lines.push_back(std::filesystem::relative(file.path(), root).string() + " " +
                    std::to_string(file.file_size()));
  }
  // Directory iteration has no specified order. Sorting makes two calls on an unchanged tree give
  // the same text, which the comparison before and after the removal depends on.
  std::ranges::sort(lines);
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// An encrypted paired host: its replica (marker and one sealed generation)
// on a real quillmark-host, its entry saved with the destination id it was
// opened under, its secret and a stray object-store credential under the
// entry's id in the keyring, and the destination's passphrase remembered
// with its witness entry. The removal forgets both secrets of the entry and
// nothing else, and sends nothing to the host.
TEST(DestinationKeyring, RemovingAnEncryptedHostKeepsItsPassphraseAndItsBackups) {
  testing::OwnHost own;
  const auto& details = own.host().details();
  auto tls = host_tls::pinned_config(details.pin());
  ASSERT_TRUE(tls.has_value());
  // The secret is cloned because the original is needed again below, when it is put in the
  // keyring. `plain` refers to the transport inside `opened`, so `opened` has to stay alive as
  // long as `plain` is used.
  auto opened = HostTransport::ensure_marker(details.address(), details.shared_secret().clone(),
                                             std::move(*tls), "plant-run");
  ASSERT_TRUE(opened.has_value()) << opened.error().debug();
  HostTransport& plain = opened->first;
  plain.bind_run("plant-run");
  // This id links the parts of the setup: the registry row caches it, the witness file must
  // contain it, and the keyring files the passphrase under it.
  const std::string destination_id = plain.destination_id();
  {
    // The envelope transport is built on a reference, so it writes through `plain` and does not
    // own a transport of its own. The inner scope ends it as soon as the generation is planted.
    EnvelopeTransport<HostTransport&> sealed(plain, testing::test_backup_key(), 65'536);
    // Only the manifest is put on the host; the snapshot it names is never uploaded. That is
    // enough here, since the test compares the replica's files and restores nothing.
    destination::BackupManifest manifest;
    manifest.notebook_id = "0190a1b2-0000-7000-8000-000000000001";
    manifest.snapshot = {"notebook.db", 4096, std::string(64, 'a')};
    auto key =
        destination::manifest_object_key(std::string("0190a3c4-7b2e-7c11-9d4f-000000000001"));
    auto text = manifest.to_json();
    ASSERT_TRUE(key.has_value() && text.has_value());
    const auto put = sealed.put(
        *key, std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
    ASSERT_TRUE(put.has_value()) << put.error().debug();
  }
  // Taken after the planting and before the program starts, as the state the removal must leave.
  // The two checks below make sure the marker and the manifest are really in it; two empty trees
  // would compare equal and prove nothing.
  const std::string replica = tree_of(own.host().start().storage);
  ASSERT_NE(replica.find(".quillmark-backup-destination.json"), std::string::npos) << replica;
  ASSERT_NE(replica.find("manifest.json"), std::string::npos) << replica;

  testing::TempDir data;
  const std::filesystem::path app_data = data.path() / "com.kestrelia.quillmark";
  // The address and the pin are those of the running host, so the row leads to a host that could
  // be reached, and the unchanged tree at the end is not owed to a dead address.
  Json row = testing::registry_host_row("den-1", details.address(), own.host().pin_hex());
  row["cached_destination_id"] = destination_id;
  testing::write_destination_registry(data.path(), Json::array({row}));

  // Credentials and passphrase go through the same store under the same service name, so only the
  // user name tells them apart: the two credentials carry a prefix and the entry id den-1, the
  // passphrase the bare destination id. A removal that matched on the service alone would take all
  // three.
  const auto store = secret_service_store();
  NativeCredentialStore credentials(std::string(kBackupServiceName), store);
  ASSERT_TRUE(credentials.set_host_secret("den-1", details.shared_secret().bytes()).has_value());
  auto credential = ObjectStoreCredential::create("AKID", SecretBytes::from_text("s3cret"));
  ASSERT_TRUE(credential.has_value());
  ASSERT_TRUE(credentials.set_object_store_credential("den-1", *credential).has_value());
  NativeKeyStore keys(std::string(kBackupServiceName), store);
  const std::string passphrase = "correct horse battery staple";
  // The witness is loaded from the program's own data folder and then recorded there together with
  // the passphrase. The status must be `stored`, or the later checks would have no remembered
  // passphrase to find.
  destination::KeyWitness witness = destination::key_witness::load(app_data);
  ASSERT_EQ(destination::key_witness::record_key_holder(app_data, witness, keys, destination_id,
                                                        SecretBytes::from_text(passphrase))
                .status,
            destination::KeyHolderOutcome::Status::stored);
  const auto witness_file = app_data / "quillmark" / "backup-key-witness.json";
  // The file's full text is kept for an exact comparison after the removal. It must already name
  // the destination, or an unchanged file would say nothing about its witness entry.
  const std::string witnessed = testing::read_text(witness_file);
  ASSERT_NE(witnessed.find(destination_id), std::string::npos);

  // Started only now, with the registry, the keyring entries and the witness file all in place.
  testing::Headless app(data.path());
  // The command is named for object stores but takes a host's entry too; the audit events below
  // record it as kind=quillmark_host.
  const Json removed = app.ok("remove_object_store_destination", {{"entryId", "den-1"}});
  EXPECT_TRUE(removed.is_null()) << removed.dump();
  const Json listed = app.ok("list_registered_destinations");
  EXPECT_EQ(listed["destinations"], Json::array());
  EXPECT_EQ(app.finish(), 0);

  EXPECT_EQ(lookup("hostpeer-credential:den-1"), "");
  EXPECT_EQ(lookup("objectstore-credential:den-1"), "");
  // The passphrase is filed under the destination id and not under the entry's, so it outlives the
  // entry and stays at hand for the backups still on the host.
  EXPECT_EQ(lookup(destination_id), passphrase);
  EXPECT_EQ(testing::read_text(witness_file), witnessed);
  EXPECT_EQ(tree_of(own.host().start().storage), replica);
  // The intent records what the keyring held before anything was forgotten, both secrets being
  // Held. The second event gives the result for each secret separately, and objects_removed=false
  // matches the unchanged replica.
  EXPECT_EQ(testing::audit_events(data.path(), "quillmark.bundle_lifecycle"),
            (std::vector<std::string>{
                "backup_destination_remove_intent entry_id=den-1 kind=quillmark_host "
                "credential_cached=true credential_state=Held host_pairing_state=Held",
                "backup_destination_removed entry_id=den-1 kind=quillmark_host "
                "credential_forgotten=true host_pairing_forgotten=true objects_removed=false"}));
}

// A keyring locked through the service's Lock call refuses every set: the
// fixture's bus has nothing to show the unlock prompt, so it comes back
// dismissed at once. The saves still answer their entries; the events say
// the secret was not stored. This suite runs in a process of its own, so the
// lock reaches no other case.
TEST(DestinationLockedKeyring, ASetTheKeyringRefusesStillAnswersTheEntry) {
  // An exit status of 0 only says that the call was answered. The reply to Lock names the objects
  // that were locked, so the output is searched for the alias as well; if it were missing, the
  // saves below might meet an open keyring.
  const auto locked = testing::run_program(
      {"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
       "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
       "['/org/freedesktop/secrets/aliases/default']"});
  ASSERT_EQ(locked.status, 0);
  ASSERT_NE(locked.out.find("aliases/default"), std::string::npos) << locked.out;

  constexpr std::string_view kSecretKey = "wJalrXUtnFEMI-K7MDENG-bPxRfiCYEXAMPLEKEY";
  CertificatePin pin;
  pin.bytes.fill(0x5a);
  auto details = PairingDetails::make("10.0.0.52:9443", pin,
                                      SecretBytes::from_text("shared-secret-of-the-den-computer"));
  ASSERT_TRUE(details.has_value());
  const std::string code(host_pairing::render_code(*details).text());

  testing::TempDir data;
  testing::Headless app(data.path());
  // `ok` expects an answer and not an error, although the secret cannot be stored: the refusal
  // shows in the credential state and the events, and does not fail the save.
  const Json host =
      app.ok("save_host_destination", {{"req", {{"nickname", "den"}, {"pairing_code", code}}}});
  const Json store =
      app.ok("save_object_store_destination", {{"req",
                                                {{"nickname", "cloud"},
                                                 {"bucket", "bkt"},
                                                 {"region", "eu-1"},
                                                 {"host", "s3.example"},
                                                 {"addressing", "path"},
                                                 {"access_key_id", "AKID"},
                                                 {"secret_access_key", kSecretKey}}}});
  EXPECT_EQ(app.finish(), 0);
  const std::string host_id = host["entry_id"];
  const std::string store_id = store["entry_id"];
  // A locked keyring cannot say what it holds.
  EXPECT_EQ(host["credential_state"], "unreadable");
  EXPECT_EQ(store["credential_state"], "unreadable");
  // The intents read as they would with an open keyring, credential_supplied=true included, since
  // they tell what was asked for. Only the second event of each pair differs, with stored=false.
  EXPECT_EQ(testing::audit_events(data.path(), "quillmark.bundle_lifecycle"),
            (std::vector<std::string>{
                "backup_destination_save_intent entry_id=" + host_id +
                    " kind=quillmark_host updating=false credential_supplied=true",
                "backup_destination_credential_stored entry_id=" + host_id +
                    " kind=quillmark_host stored=false",
                "backup_destination_save_intent entry_id=" + store_id +
                    " updating=false credential_supplied=true",
                "backup_destination_credential_stored entry_id=" + store_id + " stored=false"}));
  // The outside reader must get no value for either entry. lookup gives "" both for a missing
  // entry and for a failed run, so the stored=false events above are the other half of this check.
  EXPECT_EQ(lookup("hostpeer-credential:" + host_id), "");
  EXPECT_EQ(lookup("objectstore-credential:" + store_id), "");
}

}  // namespace qm::desktop::destination_keyring_test
