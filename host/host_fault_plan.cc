/*
 * Turns a JSON plan into fault rules and hands them out one at a time to requests and connections.
 * Both take methods lock the mutex, let the reload bring the rules up to date with the file, then
 * scan from the front and spend one count of the rule they settle on. Counts live in the shared
 * rule list, so a reload replaces them along with the rules.
 */
#include "host/host_fault_plan.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "platform/fs.h"

namespace qm {
namespace host_fault_plan_detail {

// Throws a JSON exception when a field has the wrong type or the rule is not an object; parse
// catches it.
FaultRule rule_of(const nlohmann::json& line) {
  FaultRule rule;
  rule.route = line.value("route", "");
  rule.count = line.value("count", -1L);
  // Stays unset when absent, so that a given 0 remains distinct from no value.
  if (line.contains("status")) rule.status = line.at("status").get<int>();
  rule.body = line.value("body", "");
  if (line.contains("free_space")) rule.free_space = line.at("free_space").get<std::uint64_t>();
  rule.stall_before_head = std::chrono::milliseconds(line.value("stall_before_head_ms", 0L));
  rule.stall_mid_body = std::chrono::milliseconds(line.value("stall_mid_body_ms", 0L));
  if (line.contains("cut_after")) rule.cut_after = line.at("cut_after").get<std::size_t>();
  if (line.contains("raw")) rule.raw = line.at("raw").get<std::string>();
  // A rate of 0 slows nothing: the disk is the system's.
  if (const auto rate = line.value("disk_bytes_per_second", std::uint64_t{0}); rate > 0) {
    rule.disk_rate = rate;
  }
  rule.certificate = line.value("certificate", "");
  return rule;
}

}  // namespace host_fault_plan_detail

using namespace host_fault_plan_detail;

std::optional<std::vector<FaultRule>> FaultPlan::parse(const std::string& text) {
  // With exceptions off, malformed text comes back as a discarded value.
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object() || !json.contains("rules") ||
      !json.at("rules").is_array()) {
    return std::nullopt;
  }
  std::vector<FaultRule> rules;
  // One bad rule rejects the whole plan, not just itself.
  try {
    for (const auto& line : json.at("rules")) rules.push_back(rule_of(line));
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return rules;
}

void FaultPlan::reload_if_changed() {
  struct stat st{};
  if (::stat(file_.c_str(), &st) != 0) {
    rules_.clear();
    return;
  }
  if (st.st_mtim.tv_sec == seen_.tv_sec && st.st_mtim.tv_nsec == seen_.tv_nsec &&
      static_cast<std::uintmax_t>(st.st_size) == seen_size_) {
    return;
  }
  // Recorded before the read, so a plan that fails to parse leaves no rules and is not parsed
  // again until the file changes.
  seen_ = st.st_mtim;
  seen_size_ = static_cast<std::uintmax_t>(st.st_size);
  auto text = read_file(file_);
  auto rules = text ? parse(*text) : std::nullopt;
  rules_ = rules ? std::move(*rules) : std::vector<FaultRule>{};
}

std::optional<FaultRule> FaultPlan::take_request(const std::string& path) {
  std::lock_guard lock(mutex_);
  reload_if_changed();
  for (FaultRule& rule : rules_) {
    if (!rule.certificate.empty() || rule.count == 0 || !path.starts_with(rule.route)) continue;
    // A count of 2 goes to 1, then 0, and is then skipped; a negative one is never lowered.
    if (rule.count > 0) --rule.count;
    return rule;
  }
  return std::nullopt;
}

FaultPlan::Connection FaultPlan::take_connection() {
  std::lock_guard lock(mutex_);
  reload_if_changed();
  for (FaultRule& rule : rules_) {
    if (rule.certificate.empty() || rule.count == 0) continue;
    if (rule.count > 0) --rule.count;
    if (rule.certificate == "own") return {Certificate::own};
    if (rule.certificate == "second") return {Certificate::second};
    if (rule.certificate == "chained") return {Certificate::chained};
    if (rule.certificate == "expired") return {Certificate::expired};
  }
  return {};
}

}  // namespace qm
