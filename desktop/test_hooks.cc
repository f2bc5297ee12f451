#include "desktop/test_hooks.h"

#include <algorithm>
#include <cstdlib>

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

bool TestHooks::aborts(std::string_view command) const {
  const auto* aborted = clause("abort");
  return aborted && contains(*aborted, command);
}

}  // namespace qm::lib
