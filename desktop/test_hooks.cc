#include "desktop/test_hooks.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "svc-file/backup/backup_session.h"
#include "svc-file/backup/credential_store.h"
#include "svc-file/backup/key_store.h"

namespace qm::lib {
namespace {

std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find(sep), text.size());
    if (end > 0) parts.emplace_back(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return parts;
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

std::unique_ptr<TestHooks> TestHooks::from_env() {
  const char* setting = std::getenv("QUILLMARK_TEST_HOOKS");
  if (!setting || !*setting) return nullptr;
  return parse(setting);
}

std::unique_ptr<TestHooks> TestHooks::parse(std::string_view setting) {
  auto hooks = std::make_unique<TestHooks>();
  for (const std::string& clause : split(setting, ';')) {
    const std::size_t eq = std::min(clause.find('='), clause.size());
    const std::string_view values =
        eq < clause.size() ? std::string_view(clause).substr(eq + 1) : "";
    hooks->clauses_[clause.substr(0, eq)] = split(values, ',');
  }
  return hooks;
}

const std::vector<std::string>* TestHooks::clause(std::string_view name) const {
  const auto it = clauses_.find(name);
  return it == clauses_.end() ? nullptr : &it->second;
}

void TestHooks::maybe_hold(std::string_view command) {
  const auto* held = clause("hold");
  if (!held || !contains(*held, command)) return;
  std::unique_lock lock(mu_);
  released_cv_.wait(lock, [this] { return released_; });
}

void TestHooks::release() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  released_cv_.notify_all();
}

bool TestHooks::aborts(std::string_view command) const { return lists("abort", command); }

bool TestHooks::lists(std::string_view name, std::string_view value) const {
  const auto* values = clause(name);
  return values && contains(*values, value);
}

namespace {

std::string policy_text(const PassphraseStorePolicy& policy) {
  switch (policy.kind) {
    case PassphraseStorePolicy::Kind::Auto:
      return "auto";
    case PassphraseStorePolicy::Kind::Disabled:
      return "disabled";
    case PassphraseStorePolicy::Kind::Pinned:
      return "pinned:" + policy.pinned_name;
  }
  return "";
}

}  // namespace

void write_backup_session_report(BackupSession& session) {
  const auto* keys = dynamic_cast<const NativeKeyStore*>(&session.key_store());
  const auto* credentials = dynamic_cast<const NativeCredentialStore*>(&session.credential_store());
  nlohmann::ordered_json report{
      {"app_data_dir", session.app_data_dir().string()},
      {"policy", policy_text(session.passphrase_store_policy())},
      {"key_store",
       {{"backend", session.key_store().backend_id()},
        {"service", keys ? keys->service() : ""},
        {"cache_empty", keys && keys->cache_empty()}}},
      {"credential_store",
       {{"backend", session.credential_store().backend_id()},
        {"service", credentials ? credentials->service() : ""},
        {"cache_empty", credentials && credentials->cache_empty()}}},
      {"pending_encryption", session.pending_encryption().lock()->has_value()}};
  const std::string line =
      "[quillmark] test hook: backup session " +
      report.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace qm::lib
