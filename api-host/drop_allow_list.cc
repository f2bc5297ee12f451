/*
 * Holds the paths the user has dropped or picked until an import claims them or their time runs
 * out. Both admit functions end in one routine that locks the list, reads the clock once, prunes
 * stale entries and appends canonical paths at the back. Taking a path locks and prunes the same
 * way, then removes the single entry it matches. Pruning looks only at the front, so it relies on
 * entries being appended in arrival order.
 */
#include "api-host/drop_allow_list.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "platform/fs.h"
#include "toolkit/audit_emit.h"
#include "toolkit/log.h"

namespace qm {
namespace drop_allow_list {
namespace drop_allow_list_detail {

constexpr std::string_view kLogTarget = "quillmark_api_host::drop_allow_list";

// The non-empty components of a path, in order.
std::vector<std::string_view> components(const std::string& path) {
  // Empty pieces are skipped, so "/a//b/" gives "a" and "b". The views point into `path`, which
  // must outlive them.
  std::vector<std::string_view> parts;
  const std::string_view text(path);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = std::min(text.find('/', pos), text.size());
    if (end > pos) parts.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return parts;
}

}  // namespace drop_allow_list_detail

bool is_expired(const DropAllowEntry& entry, std::chrono::steady_clock::time_point now) {
  if (now <= entry.arrived_at) return false;
  return now - entry.arrived_at > kLifetime;
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  using namespace drop_allow_list_detail;
  const std::string& left = a.native();
  const std::string& right = b.native();
  const bool left_rooted = !left.empty() && left.front() == '/';
  const bool right_rooted = !right.empty() && right.front() == '/';
  // Splitting loses the leading separator: "a/b" and "/a/b" give the same parts, and only the
  // rooted flags keep them apart.
  return left_rooted == right_rooted && components(left) == components(right);
}

void admit_picked_path(DropEventAllowList& list, const std::filesystem::path& path) {
  admit_dropped_paths(list, std::span<const std::filesystem::path>(&path, 1));
}

void admit_dropped_paths(DropEventAllowList& list, std::span<const std::filesystem::path> paths) {
  auto locked = list.lock();
  const auto now = list.clock().now_monotonic();
  locked.prune_expired(now);
  // Canonicalising runs inside this loop with the mutex held, so a concurrent take waits until the
  // whole drop is in.
  for (const auto& path : paths) locked.admit(path, now);
}

}  // namespace drop_allow_list

void DropEventAllowList::Locked::prune_expired(std::chrono::steady_clock::time_point now) {
  Ring& ring = *guard_;
  while (!ring.empty() && drop_allow_list::is_expired(ring.front(), now)) ring.pop_front();
}

void DropEventAllowList::Locked::admit(const std::filesystem::path& path,
                                       std::chrono::steady_clock::time_point now) {
  auto canonical = canonicalize(path);
  if (!canonical) {
    audit_emit::emit_failure("quillmark.attachment_mutation_failed",
                             "drop_allow_list_canonicalize_failed",
                             {{"error_kind", canonical.error().kind_name()}});
    // Only this path is given up; the caller's loop goes on to the next one.
    return;
  }
  guard_->push_back(DropAllowEntry{std::move(*canonical), now});
}

DropEventAllowList::Locked DropEventAllowList::lock() {
  auto guard = entries_.lock();
  if (guard.was_poisoned()) {
    log::event(log::Level::Warn, drop_allow_list::drop_allow_list_detail::kLogTarget,
               {{"event", "drop_allow_list_mutex_poison_recovered"}});
  }
  return Locked(std::move(guard));
}

bool DropEventAllowList::take(const std::filesystem::path& canonical_path) {
  auto locked = lock();
  const auto now = clock().now_monotonic();
  Ring& ring = locked.entries();
  if (ring.empty()) return false;
  locked.prune_expired(now);
  // The search runs from the front, so the oldest live match is spent first. Only that entry is
  // erased, which lets a file dropped twice be taken twice.
  const auto match = std::find_if(ring.begin(), ring.end(), [&](const DropAllowEntry& entry) {
    return !drop_allow_list::is_expired(entry, now) &&
           drop_allow_list::same_path(entry.path, canonical_path);
  });
  if (match == ring.end()) return false;
  ring.erase(match);
  return true;
}

}  // namespace qm
