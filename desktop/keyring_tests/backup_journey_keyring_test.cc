// The backup journey (testing/backup/backup_journey.h) on a plain folder, an encrypted
// folder and an encrypted quillmark-host paired by its short code; the
// object store's row needs the test hooks (backup_journey_keyring_hooks_test.cc).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testing/backup/backup_journey.h"
#include "testing/backup/host_destination.h"
#include "testing/test_support.h"

namespace qm::desktop::backup_journey_keyring_test {

using namespace backup_journey;

// A quillmark-host of the journey's own, offering a short code, paired with
// through the program.
class HostPlace : public JourneyPlace {
 public:
  bool sealed() const override { return true; }
  // A registered destination counts as cleared, though its pairing stays.
  std::uint32_t credentials() const override { return 1; }
  Json save(Headless& app) override {
    const Json paired = app.ok("pair_with_short_code", req({{"nickname", "den"},
                                                            {"address", own_.host().address()},
                                                            {"short_code", own_.host().code()}}));
    EXPECT_EQ(paired["credential_state"], "held") << paired.dump();
    entry_ = text_of(field(paired, "entry_id"));
    return {{"kind", "registered"}, {"entry_id", entry_}};
  }
  // The pairing's own folder below the host's storage.
  Objects objects() override { return sizes_below(pairing_root()); }
  void remove(const std::string& key) override { fs::remove(pairing_root() / key); }
  std::vector<std::string> kept_keyring_users() const override {
    return {"hostpeer-credential:" + entry_};
  }
  void add_secrets(testing::SecretScan& scan) const override {
    scan.add(own_.host().code());
    for (const auto& file : fs::directory_iterator(own_.folder() / "state" / "pairings")) {
      if (file.path().extension() == ".secret") scan.add(testing::read_text(file.path()));
    }
  }
  void scan_stored(const testing::SecretScan& scan) override {
    scan.check_tree(own_.folder() / "storage");
  }

 private:
  fs::path pairing_root() const {
    for (const auto& entry : fs::recursive_directory_iterator(own_.folder() / "storage")) {
      if (entry.path().filename() == ".quillmark-backup-destination.json") {
        return entry.path().parent_path();
      }
    }
    ADD_FAILURE() << "the host holds no destination";
    return own_.folder() / "storage";
  }

  testing::OwnHost own_{std::vector<std::string>{"--print-pairing"}};
  std::string entry_;
};

TEST_P(BackupJourney, ALifeOfBackupsThroughTheProgram) {
  const auto place = GetParam().make();
  Journey(*place).run();
}

INSTANTIATE_TEST_SUITE_P(
    Local, BackupJourney,
    ::testing::Values(Kind{"PlainFolder", [] { return std::make_unique<FolderPlace>(false); }},
                      Kind{"SealedFolder", [] { return std::make_unique<FolderPlace>(true); }},
                      Kind{"SealedHost", [] { return std::make_unique<HostPlace>(); }}),
    kind_name);

}  // namespace qm::desktop::backup_journey_keyring_test
