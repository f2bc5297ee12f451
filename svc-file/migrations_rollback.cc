#include "svc-file/migrations_rollback.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include "platform/saturating.h"
#include "platform/text.h"
#include "svc-file/bundle_sweep.h"
#include "svc-file/database_copy.h"
#include "svc-file/errors/database.h"
#include "svc-file/errors/rollback.h"
#include "toolkit/audit_emit.h"

namespace qm::migrations {
namespace migrations_rollback_detail {

namespace fs = std::filesystem;

// Windows-style 100-nanosecond ticks: the resolution at which a copy's age is
// compared, so exactly one day is fresh and one tick more is not.
using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;

Ticks to_ticks(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<Ticks>(t.time_since_epoch());
}

Ticks to_ticks(const struct timespec& ts) {
  return std::chrono::floor<Ticks>(std::chrono::seconds(ts.tv_sec) +
                                   std::chrono::nanoseconds(ts.tv_nsec));
}

// The size of the copy at `path` when it may be reused: written at most a day
// ago (not in the future) and passing the checks for `version`.
std::optional<std::uint64_t> reusable_copy(const fs::path& path, std::uint32_t version,
                                           const Clock& clock) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const Ticks now = to_ticks(clock.now_utc());
  const Ticks written = to_ticks(st.st_mtim);
  if (now < written || now - written > kRollbackReuseAge) return std::nullopt;
  if (!validate_copy(path, version)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// Steps 2 to 14 of taking a copy: everything done under the connection lock.
SvcResult<RollbackCopyOutcome> take_or_reuse(const BundleConnection& conn, const fs::path& root,
                                             std::uint32_t version, const Clock& clock,
                                             const FreeSpaceFn& free_space_fn) {
  using Kind = RollbackCopyOutcome::Kind;
  if (conn.read_only) return std::unexpected(svc_error::ReadOnlyBundle{});
  auto guard = bundle::lock_connection(conn);
  if (!guard) return std::unexpected(std::move(guard.error()));
  if (version == 0) return RollbackCopyOutcome{};

  sqlite::Database& db = guard->db();
  if (auto r = check_source_integrity(db); !r) return std::unexpected(std::move(r.error()));

  const std::string name = rollback_file_name(version);
  const fs::path final_path = root / name;
  if (auto size = reusable_copy(final_path, version, clock)) {
    return RollbackCopyOutcome{Kind::Reused, name, *size, version};
  }

  const std::uint64_t size = database_bytes(root / "notebook.db");
  const std::uint64_t required = rollback_space_required(size);
  const auto available = free_space_fn(root);
  if (!available) {
    return std::unexpected(backup_failed(
        "disk_preflight", "could not read free space: " + available.error().display()));
  }
  if (*available < required) {
    return std::unexpected(backup_failed("disk_preflight", not_enough_space(required, *available),
                                         required, *available));
  }

  // Every earlier attempt's temporary copy goes, whatever its version.
  bundle::sweep_temporary_copies(root, kRollbackPrefix);
  auto published = write_checked_copy(db, final_path, version, size, *available, clock);
  if (!published) return std::unexpected(std::move(published.error()));
  prune_rollback_files(root, name);
  return RollbackCopyOutcome{Kind::Taken, name, *published, version};
}

void emit_outcome(std::string_view notebook_id, std::uint32_t version,
                  const SvcResult<RollbackCopyOutcome>& result) {
  using Kind = RollbackCopyOutcome::Kind;
  if (!result) {
    const auto* failed = result.error().get<svc_error::PreMigrationBackupFailed>();
    audit_emit::emit_failure(audit_emit::kBundleLifecycleFailed, "pre_migration_backup_failed",
                             {{"notebook_id", notebook_id},
                              {"from_version", version},
                              {"stage", failed ? failed->stage.text : "unknown"}});
    return;
  }
  if (result->kind == Kind::NotNeeded) return;
  audit_emit::emit_success(
      audit_emit::kBundleLifecycle,
      result->kind == Kind::Taken ? "pre_migration_backup_taken" : "pre_migration_backup_skipped",
      {{"notebook_id", notebook_id},
       {"from_version", version},
       {"basename", result->basename},
       {"validated_user_version", result->validated_user_version},
       {"size_bytes", result->size_bytes}});
}

}  // namespace migrations_rollback_detail

std::string rollback_file_name(std::uint32_t version) {
  return std::string(kRollbackPrefix) + std::to_string(version);
}

std::optional<std::uint32_t> parse_rollback_version(std::string_view name) {
  if (!name.starts_with(kRollbackPrefix)) return std::nullopt;
  const std::string_view digits = name.substr(kRollbackPrefix.size());
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::uint64_t rollback_space_required(std::uint64_t database_bytes) {
  using namespace migrations_rollback_detail;
  const std::uint64_t tenth = database_bytes / 10;
  return saturating_add(database_bytes, tenth > kMinSpaceMargin ? tenth : kMinSpaceMargin);
}

SvcResult<RollbackCopyOutcome> ensure_rollback_copy(const BundleConnection& conn,
                                                    const std::filesystem::path& root,
                                                    std::string_view notebook_id,
                                                    std::uint32_t from_version, const Clock& clock,
                                                    const FreeSpaceFn& free_space_fn) {
  using namespace migrations_rollback_detail;
  // The guard is released inside take_or_reuse, before the event is written.
  auto result = take_or_reuse(conn, root, from_version, clock, free_space_fn);
  emit_outcome(notebook_id, from_version, result);
  return result;
}

std::vector<RollbackFileEntry> scan_rollback_files(const std::filesystem::path& root) {
  using namespace migrations_rollback_detail;
  std::vector<RollbackFileEntry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!is_valid_utf8(name)) continue;
    if (auto version = parse_rollback_version(name)) entries.push_back({*version, it->path()});
  }
  // Highest version first; two names of one version in path order, so the
  // order never depends on the order the folder lists its entries in.
  std::sort(entries.begin(), entries.end(),
            [](const RollbackFileEntry& a, const RollbackFileEntry& b) {
              if (a.version != b.version) return a.version > b.version;
              return a.path < b.path;
            });
  return entries;
}

void prune_rollback_files(const std::filesystem::path& root, std::string_view keep_name) {
  const auto entries = scan_rollback_files(root);
  const bool keeping_named = std::any_of(entries.begin(), entries.end(), [&](const auto& e) {
    return !keep_name.empty() && e.path.filename().native() == keep_name;
  });
  // The named copy stays beside the highest other one; otherwise the two
  // highest stay.
  std::size_t others_left = keeping_named ? 1 : 2;
  for (const RollbackFileEntry& e : entries) {
    if (keeping_named && e.path.filename().native() == keep_name) continue;
    if (others_left > 0) {
      --others_left;
      continue;
    }
    remove_quietly(e.path);
  }
}

std::vector<RollbackFileInfo> list_rollback_files(const std::filesystem::path& root) {
  std::vector<RollbackFileInfo> out;
  for (const RollbackFileEntry& e : scan_rollback_files(root)) {
    RollbackFileInfo info{e.version, 0, std::nullopt};
    struct stat st{};
    if (::stat(e.path.c_str(), &st) == 0) {
      info.size_bytes = static_cast<std::uint64_t>(st.st_size);
      if (st.st_mtim.tv_sec >= 0)
        info.modified_unix_secs = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
    }
    out.push_back(info);
  }
  return out;
}

SvcResult<std::uint64_t> erase_rollback_file(const std::filesystem::path& root,
                                             std::uint32_t version) {
  using namespace migrations_rollback_detail;
  auto fail = [version](std::string reason) {
    return std::unexpected(svc_error::RollbackFileEraseFailed{version, std::move(reason)});
  };
  constexpr std::string_view kGone = "it is no longer there; the list was out of date";

  // The file the listing showed: its canonical name first, else a name
  // written with leading zeros.
  const std::string canonical = rollback_file_name(version);
  std::optional<fs::path> path;
  for (const RollbackFileEntry& e : scan_rollback_files(root)) {
    if (e.version != version) continue;
    if (e.path.filename().native() == canonical) {
      path = e.path;
      break;
    }
    if (!path) path = e.path;
  }
  if (!path) return fail(std::string(kGone));

  struct stat st{};
  if (::stat(path->c_str(), &st) != 0) {
    const IoError error = IoError::last();
    if (error.code == ENOENT) return fail(std::string(kGone));
    return fail("its size could not be read: " + error.display());
  }
  // Linux removes a file that another program holds open, so the "open in
  // another program" refusal of other systems cannot arise here.
  if (::unlink(path->c_str()) != 0) return fail(IoError::last().display());
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace qm::migrations
