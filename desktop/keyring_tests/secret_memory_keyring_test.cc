// After forget_all_backup_keys nothing of a passphrase or a recovery code
// stays in the program, in a core of it either: one `quillmark --headless`
// switches encryption on at a folder and at a quillmark-host paired by its
// short code, each with a passphrase of its own, backs up to both, changes
// the folder's passphrase and the host's with its recovery code, backs up
// again and forgets every key. Then its memory (testing/process/memory_scan.h)
// and a core gcore takes of it (testing/process/core_scan.h), which holds
// every thread's registers too, are searched for each. A call's line passes
// through the vector registers of the threads that read and run it, where
// the last long line stays while they wait. Needs root: the program is not
// dumpable. Runs under the Secret Service fixture, where pairing keeps the
// host's secret.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/backup/encryption_setup_round.h"
#include "testing/backup/host_destination.h"
#include "testing/process/headless.h"
#include "testing/process/secret_scan.h"
#include "testing/test_support.h"

namespace qm::desktop::secret_memory_keyring_test {

namespace fs = std::filesystem;
using namespace testing::encryption_setup_round;
using testing::Headless;
using testing::req;

// Texts nothing else in the program or its libraries holds by chance.
constexpr std::string_view kFolderFirst = "osprey-gravel-mitten-3108-folder";
constexpr std::string_view kFolderSecond = "osprey-gravel-mitten-5526-rotated";
constexpr std::string_view kHostFirst = "tundra-quill-beacon-7740-host";
constexpr std::string_view kHostSecond = "tundra-quill-beacon-1893-by-code";

TEST(SecretMemoryKeyring, NothingOfAFolderOrAPairedHostsSecretsStaysOnceKeysAreForgotten) {
  testing::TempDir data;
  testing::TempDir place;
  testing::OwnHost own{std::vector<std::string>{"--print-pairing"}};
  Headless app(data.path());
  testing::open_root(app, place.path() / "Trip.quillmark");
  const Json paired = app.ok("pair_with_short_code", req({{"nickname", "den"},
                                                          {"address", own.host().address()},
                                                          {"short_code", own.host().code()}}));
  const Json host = registered(paired.value("entry_id", ""));
  const Json folder = {{"kind", "path"}, {"path", (place.path() / "backups").string()}};

  testing::SecretScan scan;
  std::map<std::string, std::string> codes;
  const std::vector<std::pair<Json, std::string_view>> firsts{{folder, kFolderFirst},
                                                              {host, kHostFirst}};
  for (const auto& [destination, passphrase] : firsts) {
    SCOPED_TRACE(destination.dump());
    const Round round = begin_and_confirm(app, destination, passphrase);
    add_round_secrets(scan, round.code, passphrase);
    codes[destination.dump()] = round.code;
    EXPECT_EQ(back_up(app, destination)["ok"].value("encrypted", false), true);
  }
  const Json rotated = app.ok("rotate_backup_passphrase", req({{"destination", folder},
                                                               {"current_passphrase", kFolderFirst},
                                                               {"new_passphrase", kFolderSecond}}));
  EXPECT_EQ(rotated["source"], "passphrase") << rotated.dump();
  const Json by_code =
      app.ok("rotate_backup_passphrase_with_code", req({{"destination", host},
                                                        {"transcribed", codes[host.dump()]},
                                                        {"new_passphrase", kHostSecond}}));
  EXPECT_EQ(by_code["source"], "recovery_code") << by_code.dump();
  for (const Json& destination : {folder, host}) {
    EXPECT_EQ(back_up(app, destination)["ok"].value("encrypted", false), true);
  }
  const Json forgot = app.ok("forget_all_backup_keys");
  EXPECT_EQ(forgot["cleared"], 2) << forgot.dump();
  scan.add(kFolderSecond);
  scan.add(kHostSecond);

  scan.check_memory("the program after forget_all_backup_keys", app.pid());
  scan.check_core("the program after forget_all_backup_keys", app.pid());
  EXPECT_EQ(app.finish(), 0) << app.stderr_text();
}

}  // namespace qm::desktop::secret_memory_keyring_test
