// The host's state files: a host killed while it writes one leaves its
// temporary file under a name of its own, which the next load of the state
// folder sweeps; a live host's, another computer's and every other file
// stay.
#include "host/host_state_file.h"

#include <gtest/gtest.h>

#include <csignal>

#include "host/host_identity.h"
#include "host/host_pairings.h"
#include "platform/owned_temp.h"
#include "testing/backup/host_process.h"
#include "testing/owned_temp_names.h"
#include "testing/process/program.h"
#include "testing/test_support.h"

namespace qm::host::host_state_file_test {

namespace fs = std::filesystem;
using testing::names_in;
constexpr std::string_view kPrefix = host_state_file::kTempPrefix;

// Runs the real host on `state` under a file size limit of 0: the first
// state file it writes kills it (SIGXFSZ) after its temporary file is made,
// as a kill between making and renaming that file would. Answers the exit
// status.
int run_killed_in_a_write(const fs::path& state, const fs::path& storage) {
  testing::ChildProcess host(
      {"prlimit", "--fsize=0", "--core=0", "--", testing::host_program(), "--listen", "127.0.0.1:0",
       "--storage", storage.string(), "--state", state.string()},
      {});
  return host.wait();
}

// The id of the unclaimed pairing a load of `state` offers (making one when
// none is), claimed when `claim`.
void offered_pairing(const fs::path& state, bool claim, std::string& id) {
  auto loaded = HostPairings::load(state);
  ASSERT_TRUE(loaded) << loaded.error();
  const auto offered = loaded->unclaimed();
  ASSERT_TRUE(offered) << offered.error().message;
  id = *offered;
  if (claim) {
    ASSERT_TRUE(loaded->claim(id));
  }
}

// The ids and secrets of the pairings of `state`, as a new load reads them.
std::map<std::string, std::string> loaded_pairings(const fs::path& state) {
  std::map<std::string, std::string> out;
  auto pairings = HostPairings::load(state);
  EXPECT_TRUE(pairings) << pairings.error();
  if (!pairings) return out;
  pairings->for_each_secret([&](const std::string& id, std::span<const std::uint8_t> secret) {
    out.emplace(id, std::string(secret.begin(), secret.end()));
  });
  return out;
}

TEST(HostStateFiles, WhatAKilledWriteLeftIsSweptAtTheNextLoad) {
  testing::TempDir dir;
  const fs::path state = dir / "state";
  const fs::path pairings = state / "pairings";

  // Killed writing its key: its temporary file is all the state folder holds.
  const int killed_at_key = run_killed_in_a_write(state, dir / "storage");
  EXPECT_EQ(killed_at_key, 128 + SIGXFSZ);
  const std::vector<std::string> after_key = names_in(state);
  ASSERT_EQ(after_key.size(), 1u);
  EXPECT_TRUE(owned_temp::is_stale(after_key[0], kPrefix)) << after_key[0];
  const auto identity = host_identity::load_or_make(state);
  ASSERT_TRUE(identity) << identity.error();
  EXPECT_EQ(names_in(state), (std::vector<std::string>{"certificate.pem", "key.pem"}));

  // Its one pairing claimed, the next host writes a new one: killed there.
  std::string claimed;
  ASSERT_NO_FATAL_FAILURE(offered_pairing(state, true, claimed));
  const auto before = loaded_pairings(state);
  const int killed_at_pairing = run_killed_in_a_write(state, dir / "storage");
  EXPECT_EQ(killed_at_pairing, 128 + SIGXFSZ);
  const std::vector<std::string> left = names_in(pairings);
  const std::vector<std::string> pairing_files{claimed + ".claimed", claimed + ".secret"};
  ASSERT_EQ(left.size(), 3u);
  for (const std::string& name : left) {
    EXPECT_TRUE(name.starts_with(claimed) || owned_temp::is_stale(name, kPrefix)) << name;
  }
  EXPECT_EQ(loaded_pairings(state), before);
  EXPECT_EQ(names_in(pairings), pairing_files);
}

TEST(HostStateFiles, ALoadSweepsOnlyTheStaleNamesOfTheHost) {
  testing::TempDir dir;
  const fs::path state = dir / "state";
  fs::create_directory(state);
  ASSERT_TRUE(host_identity::load_or_make(state));
  std::string id;
  ASSERT_NO_FATAL_FAILURE(offered_pairing(state, false, id));
  const auto before = loaded_pairings(state);

  const std::string stale = testing::stale_temp_name(kPrefix);
  const std::vector<std::string> kept{
      owned_temp::name(kPrefix),  // this process's: a live host's
      testing::foreign_temp_name(kPrefix),
      testing::stale_temp_name(".quillmark-tmp-registry-"),  // another writer's
      ".tmpabcDEF",
      "notes.txt",
  };
  const fs::path folders[] = {state, state / "pairings"};
  std::vector<std::string> expected[2];
  for (int i = 0; i < 2; ++i) {
    for (const std::string& name : kept) testing::write_text(folders[i] / name, "x");
    expected[i] = names_in(folders[i]);
    testing::write_text(folders[i] / stale, std::string(HostPairings::kSecretBytes, 's'));
  }

  const auto identity = host_identity::load_or_make(state);
  ASSERT_TRUE(identity) << identity.error();
  EXPECT_EQ(loaded_pairings(state), before);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(names_in(folders[i]), expected[i]) << folders[i];
  EXPECT_TRUE(fs::exists(state / "pairings" / (id + ".secret")));
}

}  // namespace qm::host::host_state_file_test
