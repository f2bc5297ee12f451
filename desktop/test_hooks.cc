/*
 * Turns the text of QUILLMARK_TEST_HOOKS into a map from clause name to values and answers the
 * program's questions from it. `from_env` reads the variable and hands it to `parse`; the lookups
 * then go through `clause`, with `lists` testing for one value in it. The map is filled in `parse`
 * and only read afterwards, so the lookups take no lock; the mutex guards `released_` alone, on
 * which held tasks sleep until `release`. The two report writers stand apart from the object and
 * print one line each on standard error.
 */
#include "desktop/test_hooks.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <nlohmann/json.hpp>

#include "backup/format/backup_session.h"
#include "backup/format/credential_store.h"
#include "backup/format/key_store.h"
#include "platform/memory_dumps.h"
#include "platform/pause_point.h"
#include "records/json_writer.h"

namespace qm::desktop {
namespace test_hooks_detail {

// Empty pieces are dropped: "a,,b" gives {"a", "b"}, and an empty text gives no parts at all.
std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find(sep), text.size());
    if (end > 0) parts.emplace_back(text.substr(0, end));
    // Steps over the separator too; the clamp matters for the last piece, where end + 1 would pass
    // the end of the view.
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return parts;
}

}  // namespace test_hooks_detail

std::unique_ptr<TestHooks> TestHooks::from_env() {
  const char* setting = std::getenv("QUILLMARK_TEST_HOOKS");
  if (!setting || !*setting) return nullptr;
  return parse(setting);
}

std::unique_ptr<TestHooks> TestHooks::parse(std::string_view setting) {
  using namespace test_hooks_detail;
  auto hooks = std::make_unique<TestHooks>();
  for (const std::string& clause : split(setting, ';')) {
    // A clause without "=" takes its whole text as its name and gets an empty list, so `clause`
    // finds it but `lists` is false for it.
    const std::size_t eq = std::min(clause.find('='), clause.size());
    const std::string_view values =
        eq < clause.size() ? std::string_view(clause).substr(eq + 1) : "";
    // A name given twice keeps the values of its last clause; the lists are not joined.
    hooks->clauses_[clause.substr(0, eq)] = split(values, ',');
  }
  return hooks;
}

const std::vector<std::string>* TestHooks::clause(std::string_view name) const {
  const auto it = clauses_.find(name);
  return it == clauses_.end() ? nullptr : &it->second;
}

void TestHooks::at_task_start(std::string_view command) {
  if (lists("hold", command)) {
    std::unique_lock lock(mu_);
    released_cv_.wait(lock, [this] { return released_; });
  }
  // Reached with the lock already let go, so a throwing task leaves nothing held.
  if (lists("throw", command)) throw std::bad_alloc();
}

void TestHooks::release() {
  {
    // Set under the mutex, so that a task between testing `released_` and falling asleep cannot
    // miss the wake-up.
    std::lock_guard lock(mu_);
    released_ = true;
  }
  released_cv_.notify_all();
  end_waits();
}

HttpAgentSeams TestHooks::http_agent_seams() const {
  HttpAgentSeams seams;
  // Only the first listed file is used; an empty list leaves the seam as it was.
  if (const auto* ca = clause("objectstore_ca"); ca && !ca->empty()) seams.ca_file = ca->front();
  if (const auto* resolve = clause("objectstore_resolve")) seams.resolve = *resolve;
  return seams;
}

bool TestHooks::aborts(std::string_view command) const { return lists("abort", command); }

bool TestHooks::lists(std::string_view name, std::string_view value) const {
  const auto* values = clause(name);
  return values && std::find(values->begin(), values->end(), value) != values->end();
}

namespace test_hooks_detail {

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

// One adapter: its backend and, when it is the native one, its service and
// whether its cache is empty.
template <class Native, class Adapter>
nlohmann::ordered_json adapter_report(const Adapter& adapter) {
  // Null when the session runs on another adapter; the report then says service "" and cache_empty
  // false.
  const auto* native = dynamic_cast<const Native*>(&adapter);
  return {{"backend", adapter.backend_id()},
          {"service", native ? native->service() : ""},
          {"cache_empty", native && native->cache_empty()}};
}

}  // namespace test_hooks_detail

void write_backup_session_report(BackupSession& session) {
  using namespace test_hooks_detail;
  const nlohmann::ordered_json report{
      {"app_data_dir", session.app_data_dir().string()},
      {"policy", policy_text(session.passphrase_store_policy())},
      {"key_store", adapter_report<NativeKeyStore>(session.key_store())},
      {"credential_store", adapter_report<NativeCredentialStore>(session.credential_store())},
      {"pending_encryption", session.pending_encryption().lock()->has_value()}};
  const std::string line =
      "[quillmark] test hook: backup session " + records::to_json_text(report) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void write_process_report() {
  const std::string line = std::string("[quillmark] test hook: process dumpable=") +
                           (memory_dumpable() ? "true" : "false") + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace qm::desktop
