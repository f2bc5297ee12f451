#include "svc-file/health.h"

#include <algorithm>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <system_error>

#include "platform/io_error.h"
#include "platform/text.h"
#include "svc-file/errors/database.h"

namespace qm::health {
namespace health_detail {

namespace fs = std::filesystem;

void add(Findings& findings, std::string_view check, std::string detail, bool critical = true) {
  findings.push_back(HealthFinding{check, std::move(detail), critical});
}

// A critical finding of a check that `failure` kept from running.
void add_unrun(Findings& findings, std::string_view check, std::string detail,
               const sqlite::Error& failure) {
  findings.push_back(HealthFinding{check, std::move(detail), true, failure.code});
}

// The text a failure of the connection lock leaves inside a finding: the
// database's own words when it is a database error.
std::string lock_error_text(const SvcFileError& error) {
  if (const auto* e = error.get<svc_error::Sqlite>()) return e->text;
  return error.display();
}

// The first value of the first row of `sql`.
struct FirstValue {
  bool has_row = false;
  int type = SQLITE_NULL;
  std::int64_t integer = 0;
  std::string text;
};

sqlite::Result<FirstValue> first_value(sqlite::Database& db, std::string_view sql) {
  // The type is read first: a conversion by a later read may change it.
  auto row = db.first_row(sql, [](const sqlite::Statement& s) {
    return FirstValue{true, s.column_type(0), s.int64(0), std::string(s.text(0))};
  });
  if (!row) return std::unexpected(std::move(row.error()));
  return row->value_or(FirstValue{});
}

// ---- blob audit ----------------------------------------------------------

// Only plain names are looked at for foreign keys: a table whose name holds
// anything else is skipped.
bool is_plain_name(std::string_view name) {
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Adds "{n} <what> ({examples})" when `hashes` is not empty.
void add_list(Findings& findings, std::string_view check, bool critical,
              const std::vector<std::string>& hashes, std::string_view what) {
  if (hashes.empty()) return;
  add(findings, check,
      std::to_string(hashes.size()) + std::string(what) + " (" + format_examples(hashes) + ")",
      critical);
}

// Calls `visit` for every entry of `dir`. A folder that cannot be listed, or
// an entry that cannot be read, is the error.
template <class Visit>
std::expected<void, std::error_code> for_each_entry(const fs::path& dir, Visit&& visit) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (auto r = visit(*it); !r) return r;
  }
  if (ec) return std::unexpected(ec);
  return {};
}

// A sub-folder of the blob layout. A linked folder counts as the folder it
// points at: the blob store opens a blob by its path, through any link on
// the way, so the audit looks where the reads look, and a blob they serve is
// never reported as missing. (The repair's sweep still never deletes through
// a link.)
bool is_directory(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.is_directory(ec) && !ec;  // follows a link; a type that cannot be read: skipped
}

// Adds to `names` the hashes of the content files `levels` sub-folders below
// `dir`.
std::expected<void, std::error_code> collect_content_files(const fs::path& dir, int levels,
                                                           std::set<std::string>& names) {
  using Step = std::expected<void, std::error_code>;
  return for_each_entry(dir, [&](const fs::directory_entry& e) -> Step {
    if (levels > 0) {
      if (!is_directory(e)) return {};
      return collect_content_files(e.path(), levels - 1, names);
    }
    const fs::path name = e.path().filename();  // outlives the view of its hash
    if (auto hash = content_file_hash(name.native())) names.emplace(*hash);
    return {};
  });
}

// Names (without ".bin") of the content files two folder levels below
// `blobs_root/sha256`. A missing or non-folder `sha256` holds none. A linked
// `sha256`, like a linked folder below it, is followed, as the blob store
// follows it when it stores and reads: otherwise every blob it serves would
// be reported as missing.
std::expected<std::set<std::string>, std::error_code> content_files(const fs::path& blobs_root) {
  std::set<std::string> names;
  const fs::path top = blobs_root / "sha256";
  std::error_code ec;
  if (!fs::is_directory(top, ec)) return names;
  if (auto r = collect_content_files(top, 2, names); !r) return std::unexpected(r.error());
  return names;
}

// FEWER, MORE and DANGLING from the two sets of counts.
struct CountMismatches {
  std::vector<std::string> fewer;
  std::vector<std::string> more;
  std::vector<std::string> dangling;
};

CountMismatches compare_counts(const BlobCounts& observed, const BlobCounts& stored) {
  CountMismatches m;
  for (const auto& [hash, count] : observed) {
    const auto it = stored.find(hash);
    if (it == stored.end()) {
      m.dangling.push_back(hash);
    } else if (it->second < count) {
      m.fewer.push_back(hash);
    } else if (it->second > count) {
      m.more.push_back(hash);
    }
  }
  for (const auto& [hash, refcount] : stored) {
    if (refcount != 0 && !observed.contains(hash)) m.more.push_back(hash);
  }
  std::sort(m.more.begin(), m.more.end());
  m.more.erase(std::unique(m.more.begin(), m.more.end()), m.more.end());
  return m;
}

}  // namespace health_detail

void check_integrity(sqlite::Database& db, bool full, Findings& findings) {
  using namespace health_detail;
  auto v = first_value(db, full ? "PRAGMA integrity_check" : "PRAGMA quick_check(1)");
  std::string failure;
  if (!v) {
    add_unrun(findings, kCheckIntegrity,
              "the integrity check could not be run: " + v.error().message, v.error());
    return;
  }
  if (!v->has_row) {
    failure = "the check returned no row";
  } else if (v->type != SQLITE_TEXT) {
    failure = "the check's result is not text";
  } else {
    if (ascii_lower(v->text) == "ok") return;
    add(findings, kCheckIntegrity, "the database failed its integrity check (" + v->text + ")");
    return;
  }
  add(findings, kCheckIntegrity, "the integrity check could not be run: " + failure);
}

void check_foreign_keys(sqlite::Database& db, Findings& findings) {
  using namespace health_detail;
  auto v = first_value(db, "PRAGMA foreign_key_check");
  if (!v) {
    add_unrun(findings, kCheckForeignKey,
              "the foreign-key check could not be run: " + v.error().message, v.error());
  } else if (v->has_row) {
    add(findings, kCheckForeignKey, "the database has foreign-key violations");
  }
}

void check_schema_version(sqlite::Database& db, std::uint32_t expected_version,
                          Findings& findings) {
  using namespace health_detail;
  auto v = first_value(db, "PRAGMA user_version");
  if (!v) {
    add_unrun(findings, kCheckSchemaVersion,
              "could not read the database's schema version: " + v.error().message, v.error());
    return;
  }
  const std::int64_t found = v->integer;  // no row reads as 0
  if (found != static_cast<std::int64_t>(expected_version)) {
    add(findings, kCheckSchemaVersion,
        "the database is at schema version " + std::to_string(found) + ", expected " +
            std::to_string(expected_version));
  }
}

void check_table_presence(sqlite::Database& db, Findings& findings) {
  using namespace health_detail;
  auto v = first_value(db, "SELECT count(*) FROM sqlite_schema WHERE type='table'");
  if (!v) {
    add_unrun(findings, kCheckTablePresence,
              "could not read the database's schema: " + v.error().message, v.error());
  } else if (v->integer <= 0) {
    add(findings, kCheckTablePresence, "the database contains no tables");
  }
}

void check_database(sqlite::Database& db, bool full, std::uint32_t expected_version,
                    Findings& findings) {
  check_integrity(db, full, findings);
  check_foreign_keys(db, findings);
  check_schema_version(db, expected_version, findings);
  check_table_presence(db, findings);
}

sqlite::Result<std::vector<BlobReferrer>> discover_blob_referrers(sqlite::Database& db) {
  using namespace health_detail;
  std::vector<std::string> tables;
  {
    auto stmt = db.prepare(
        "SELECT name FROM sqlite_schema WHERE type='table' AND name NOT LIKE 'sqlite_%'");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      tables.emplace_back(stmt->text(0));
    }
  }
  std::vector<BlobReferrer> referrers;
  auto stmt = db.prepare("SELECT \"table\", \"from\" FROM pragma_foreign_key_list(?1)");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  for (const std::string& table : tables) {
    if (!is_plain_name(table)) continue;
    stmt->reset();
    stmt->bind(1, table);
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      if (ascii_lower(stmt->text(0)) == "blobs") {
        referrers.push_back(BlobReferrer{table, std::string(stmt->text(1))});
      }
    }
  }
  std::sort(referrers.begin(), referrers.end());
  return referrers;
}

void audit_blobs(sqlite::Database& db, const std::filesystem::path& blobs_root,
                 Findings& findings) {
  using namespace health_detail;
  auto referrers = discover_blob_referrers(db);
  if (!referrers) {
    add(findings, kCheckBlobRefcount,
        "the blob referrers could not be discovered: " + referrers.error().message);
    return;
  }
  // The stored counts are read even when counting the references failed; the
  // error of the earlier stage is the one reported.
  auto observed = count_blob_references(db, *referrers);
  auto stored = stored_blob_counts(db);
  if (!observed || !stored) {
    const std::string& error = !observed ? observed.error().message : stored.error().message;
    add(findings, kCheckBlobRefcount, "the blob reference counts could not be read: " + error);
    return;
  }

  const CountMismatches m = compare_counts(*observed, *stored);
  add_list(findings, kCheckBlobRefcount, true, m.fewer,
           " blob(s) claim FEWER references than exist, so cleanup could delete content that is "
           "still in use");
  add_list(findings, kCheckBlobRefcount, false, m.more,
           " blob(s) claim MORE references than exist, so their space is never reclaimed");
  add_list(findings, kCheckBlobDanglingRef, true, m.dangling,
           " reference(s) point at content with no blob record");

  auto files = content_files(blobs_root);
  if (!files) {
    // Worded like every other file-system error of the program.
    add(findings, kCheckBlobMissingFile,
        "the blob store could not be read: " +
            IoError::from_errno(files.error().value()).display());
    return;
  }
  std::vector<std::string> missing;
  for (const auto& [hash, refcount] : *stored) {
    if (!files->contains(hash)) missing.push_back(hash);
  }
  std::vector<std::string> orphans;
  for (const std::string& name : *files) {
    if (!stored->contains(name)) orphans.push_back(name);
  }
  add_list(findings, kCheckBlobMissingFile, true, missing,
           " blob record(s) have no content file \u2014 the notebook believes this content exists");
  add_list(findings, kCheckBlobOrphanFile, false, orphans,
           " content file(s) have no blob record and are taking up space");
}

std::string format_examples(std::span<const std::string> items) {
  constexpr std::size_t kShown = 5;
  constexpr std::size_t kBytes = 8;
  std::string out;
  for (std::size_t i = 0; i < items.size() && i < kShown; ++i) {
    std::string_view item = items[i];
    if (item.size() > kBytes) {
      // Step back to the start of the character the cut would split.
      std::size_t cut = kBytes;
      while (cut > 0 && (static_cast<unsigned char>(item[cut]) & 0xC0) == 0x80) --cut;
      item = item.substr(0, cut);
    }
    if (i > 0) out += ", ";
    out += item;
  }
  if (items.size() > kShown) out += " and " + std::to_string(items.size() - kShown) + " more";
  return out;
}

Findings run_checks(const BundleConnection& conn, const std::filesystem::path& blobs_root,
                    std::uint32_t expected_version) {
  using namespace health_detail;
  Findings findings;
  if (auto guard = bundle::lock_connection(conn)) {
    check_database(guard->db(), /*full=*/true, expected_version, findings);
  } else {
    add(findings, kCheckIntegrity,
        "the integrity check could not be run: " + lock_error_text(guard.error()));
  }
  // The lock is taken afresh so a background batch can run between the halves.
  if (auto guard = bundle::lock_connection(conn)) {
    audit_blobs(guard->db(), blobs_root, findings);
  } else {
    add(findings, kCheckBlobRefcount,
        "the blob reference counts could not be read: " + lock_error_text(guard.error()));
  }
  return findings;
}

const HealthFinding* first_critical(std::span<const HealthFinding> findings) {
  const auto it = std::find_if(findings.begin(), findings.end(),
                               [](const HealthFinding& f) { return f.critical; });
  return it == findings.end() ? nullptr : &*it;
}

sqlite::Result<BlobCounts> count_blob_references(sqlite::Database& db,
                                                 const std::vector<BlobReferrer>& referrers) {
  BlobCounts counts;
  for (const BlobReferrer& r : referrers) {
    const std::string column = sqlite::quote_identifier(r.column);
    const std::string sql = "SELECT " + column + ", count(*) FROM " +
                            sqlite::quote_identifier(r.table) + " WHERE " + column +
                            " IS NOT NULL GROUP BY " + column;
    auto stmt = db.prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      counts[std::string(stmt->text(0))] += stmt->int64(1);
    }
  }
  return counts;
}

sqlite::Result<BlobCounts> stored_blob_counts(sqlite::Database& db) {
  BlobCounts counts;
  auto stmt = db.prepare("SELECT hash, refcount FROM blobs");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return counts;
    counts[std::string(stmt->text(0))] = stmt->int64(1);
  }
}

std::optional<std::string_view> content_file_hash(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  if (file_name.substr(dot + 1) != "bin") return std::nullopt;
  const std::string_view stem = file_name.substr(0, dot);
  if (!is_valid_utf8(stem)) return std::nullopt;
  return stem;
}

}  // namespace qm::health
