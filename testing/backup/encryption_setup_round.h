// What the encryption set-up scenarios under the Secret Service share: one
// begin/confirm round through the real program, and the checks of what it
// left — a declaration that an outside Argon2 and libsodium open with the
// passphrase to the key the code carries, the passphrase in the keyring
// under the destination id, the code's export in the audit trail.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "backup/format/key_store.h"
#include "backup/format/recovery_code.h"
#include "testing/backup/outside_declaration.h"
#include "testing/process/headless.h"
#include "testing/process/program.h"
#include "testing/process/secret_scan.h"

namespace qm::testing::encryption_setup_round {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kPassphrase = "correct horse battery staple";

inline Json registered(std::string_view entry_id) {
  return {{"kind", "registered"}, {"entry_id", entry_id}};
}

// The keyring's backup entry of `user` as secret-tool prints it; "" when
// there is none.
inline std::string keyring_lookup(const std::string& user) {
  const auto run = testing::run_program(
      {"secret-tool", "lookup", "service", std::string(kBackupServiceName), "user", user});
  return run.status == 0 ? run.out : "";
}

// The users of every backup entry the keyring holds, as secret-tool's
// search prints them (the attributes on standard error), sorted.
inline std::vector<std::string> keyring_users() {
  const auto run = testing::run_program({"sh", "-c", "secret-tool search --all service \"$0\" 2>&1",
                                         std::string(kBackupServiceName)});
  std::vector<std::string> users;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    constexpr std::string_view kUser = "attribute.user = ";
    if (line.starts_with(kUser)) users.push_back(line.substr(kUser.size()));
  }
  std::sort(users.begin(), users.end());
  return users;
}

// What a round answered: begin's code, and confirm's answer.
struct Round {
  std::string code;
  Json confirmed;
};

// Begins and confirms encryption at `destination` with `passphrase`;
// checks the code's shape on the way.
inline Round begin_and_confirm(testing::Headless& app, const Json& destination,
                               std::string_view passphrase = kPassphrase) {
  const Json begun =
      app.call("begin_backup_encryption",
               testing::req({{"destination", destination}, {"passphrase", passphrase}}));
  EXPECT_TRUE(begun.contains("ok")) << begun.dump();
  const std::string code = begun.contains("ok") ? begun["ok"].value("rendered", "") : "";
  EXPECT_EQ(code.size(), RecoveryCode::kLength);
  EXPECT_EQ(std::count(code.begin(), code.end(), '\n') + (code.ends_with('\n') ? 0 : 1), 8) << code;
  const Json confirmed = app.call(
      "confirm_backup_encryption",
      {{"req", {{"destination", destination}, {"transcribed", code}}}, {"passphrase", passphrase}});
  EXPECT_EQ(confirmed, Json({{"id", confirmed.value("id", 0)}, {"ok", nullptr}}));
  return {code, confirmed};
}

// `back_up_now` of the open notebook to `destination`: the answer line.
inline Json back_up(testing::Headless& app, const Json& destination) {
  return app.call("back_up_now", testing::req({{"destination", destination}}));
}

// A new program with the saved-passphrase store switched off
// (QUILLMARK_PASSPHRASE_STORE=disabled, and `hooks` as its test hooks when
// given) cannot back the notebook at `notebook` up to any of
// `destinations`: each is locked for that reason.
inline void check_locked_when_disabled(const std::filesystem::path& data_home,
                                       const std::filesystem::path& notebook,
                                       const std::vector<Json>& destinations,
                                       const std::string& hooks = "") {
  std::vector<std::string> launcher{"env", "QUILLMARK_PASSPHRASE_STORE=disabled"};
  if (!hooks.empty()) launcher.push_back("QUILLMARK_TEST_HOOKS=" + hooks);
  testing::Headless app(data_home, launcher);
  testing::open_root(app, notebook);
  for (const Json& destination : destinations) {
    SCOPED_TRACE(destination.dump());
    const Json locked = back_up(app, destination);
    EXPECT_EQ(locked["err"],
              Json({{"step", "destination_locked"},
                    {"message",
                     "this destination is encrypted and the saved-passphrase store is switched "
                     "off, so the passphrase must be entered"},
                    {"locked_reason", "policy_disabled"}}));
  }
  EXPECT_EQ(app.finish(), 0);
}

// The declaration's costs are the set-up's, and it opens, outside this
// program, to the key the code carries.
inline void check_declaration(std::string_view declaration, std::string_view code,
                              std::string_view passphrase = kPassphrase) {
  ASSERT_FALSE(declaration.empty());
  const Json kdf = Json::parse(declaration)["kdf"];
  EXPECT_EQ(kdf["m_cost_kib"], 19456);
  EXPECT_EQ(kdf["t_cost"], 2);
  EXPECT_EQ(kdf["p_cost"], 1);
  auto key = recovery::parse_code(code);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(testing::unwrap_outside(declaration, passphrase), testing::hex_of(key->bytes()) + "\n");
}

// After the program ended: the code was exported for `destination_id`, and
// the keyring holds the passphrase under it.
inline void check_remembered(const std::filesystem::path& data_home,
                             const std::string& destination_id,
                             std::string_view passphrase = kPassphrase) {
  const auto events = testing::audit_events(data_home, "quillmark.bundle_lifecycle");
  EXPECT_NE(std::find(events.begin(), events.end(),
                      "backup_recovery_code_exported destination_id=" + destination_id),
            events.end())
      << ::testing::PrintToString(events);
  EXPECT_EQ(keyring_lookup(destination_id), passphrase);
}

// The passphrase and each line of the code as secrets to look for.
inline void add_round_secrets(testing::SecretScan& scan, std::string_view code,
                              std::string_view passphrase = kPassphrase) {
  scan.add(passphrase);
  while (!code.empty()) {
    const auto end = std::min(code.find('\n'), code.size());
    if (end >= 8) scan.add(code.substr(0, end));
    code.remove_prefix(std::min(end + 1, code.size()));
  }
}

}  // namespace qm::testing::encryption_setup_round
