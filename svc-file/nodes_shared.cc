/*
 * Gives the tree operations their common row reads, audit events and archive folder checks. Reads
 * run through cached statements on the caller's connection. Of these, select_row, select_kind and
 * parent_link keep a missing row (none) apart from a failed read (an error), while read_back turns
 * both into an error and read_kind turns both into none. The archived check climbs the tree with
 * parent_link and audits its own refusal. For the archive folder, prepare_archive_dir creates it
 * and then hands over to own_archive_dir, which only inspects.
 */
#include "svc-file/nodes_shared.h"

#include <system_error>

#include "platform/fs.h"
#include "svc-file/bundle_connection.h"
#include "svc-file/bundle_paths.h"
#include "svc-file/errors/archive.h"
#include "svc-file/errors/database.h"
#include "svc-file/errors/node.h"
#include "toolkit/audit_emit.h"

namespace qm::nodes {

SvcResult<std::optional<NodeRow>> select_row(sqlite::Database& db, std::string_view id) {
  // Joined once, on the first call, so later lookups build no SQL text.
  static const std::string kSql = std::string(kSelectNodeColumns) + " WHERE id = ?1";
  // Three outcomes are nested here: the query can fail, it can find no row, or from_row can refuse
  // the row it found. Only the second is answered as none.
  auto found = db.cached_first_row(kSql, NodeRow::from_row, id);
  if (!found) return std::unexpected(sqlite_error(found.error()));
  if (!*found) return std::nullopt;
  auto& row = **found;
  if (!row) return std::unexpected(std::move(row.error()));
  return std::move(*row);
}

SvcResult<NodeRow> read_back(sqlite::Database& db, std::string_view id) {
  auto row = select_row(db, id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return sqlite_text<NodeRow>("query returned no rows");
  return std::move(**row);
}

SvcResult<std::optional<std::string>> select_kind(sqlite::Database& db, std::string_view id) {
  return first_text(db, "SELECT kind FROM nodes WHERE id = ?1", id);
}

std::optional<std::string> read_kind(sqlite::Database& db, std::string_view id) {
  auto kind = select_kind(db, id);
  return kind ? std::move(*kind) : std::nullopt;
}

SvcResult<std::optional<ParentLink>> parent_link(sqlite::Database& db, std::string_view id) {
  auto link = db.cached_first_row(
      "SELECT parent_id, is_archived FROM nodes WHERE id = ?1",
      [](const sqlite::Statement& s) {
        return ParentLink{s.is_null(0) ? std::nullopt : std::optional<std::string>(s.text(0)),
                          s.int64(1) != 0};
      },
      id);
  if (!link) return std::unexpected(sqlite_error(link.error()));
  return std::move(*link);
}

SvcResult<void> check_not_archived(sqlite::Database& db, std::string_view id, std::string_view op) {
  // The node is depth 0; the walk climbs at most kArchivedChainDepth
  // parents, so a damaged tree with a parent cycle still ends.
  std::string current(id);
  // The bound is inclusive: depths 0 to 64 read at most 65 rows, the node itself and 64 ancestors.
  // A walk that uses them all up passes.
  for (int depth = 0; depth <= kArchivedChainDepth; ++depth) {
    auto link = parent_link(db, current);
    if (!link) return std::unexpected(std::move(link.error()));
    // An id without a row ends the walk as not archived. This is how insert_page_copy lets an
    // unknown parent through to the foreign key, which then refuses it.
    if (!*link) return {};
    if ((*link)->is_archived) {
      // The audit line and the error both name the id the walk started from, not the ancestor that
      // carries the flag.
      audit_failure(op, id, "<archived>", "node_is_archived");
      return std::unexpected(svc_error::NodeIsArchived{std::string(id)});
    }
    if (!(*link)->parent_id) return {};
    current = std::move(*(*link)->parent_id);
  }
  return {};
}

void audit_success(std::string_view op, const NodeRow& row) {
  audit_emit::emit_success(kAuditTarget, op,
                           {{"node_id", row.id},
                            {"kind", node_kind_word(row.kind)},
                            {"parent_id", row.parent_id.value_or("")}});
}

void audit_failure(std::string_view op, std::string_view node_id, std::string_view kind,
                   std::string_view reason) {
  audit_emit::emit_failure(kAuditFailedTarget, op,
                           {{"node_id", node_id}, {"kind", kind}, {"reason", reason}});
}

SvcFileError map_write_error(const sqlite::Error& error) {
  return svc_error::ConstraintViolation{error.extended_code, error.message};
}

namespace nodes_shared_detail {

constexpr std::string_view kEscapesArchiveDir = "sidecar_escapes_archive_dir";

// Whether the path is a symbolic link itself (a dangling one too).
bool is_link(const std::filesystem::path& path) {
  std::error_code ec;
  // symlink_status looks at the entry itself instead of following it. A missing path or a failed
  // lookup gives a status that is not a link, so the answer is then false.
  return std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec));
}

}  // namespace nodes_shared_detail

SvcResult<std::filesystem::path> own_archive_dir(const std::filesystem::path& bundle_root) {
  using namespace nodes_shared_detail;
  const auto dir = bundle::archive_dir(bundle_root);
  // Tested before canonicalize, which would follow the link and hide it.
  if (is_link(dir)) return std::unexpected(svc_error::ArchiveIo{std::string(kEscapesArchiveDir)});
  auto canonical = canonicalize(dir);
  if (!canonical) {
    return std::unexpected(svc_error::ArchiveIo{"canonicalize: " + canonical.error().display()});
  }
  auto root = canonicalize(bundle_root);
  if (!root) {
    return std::unexpected(svc_error::ArchiveIo{"canonicalize: " + root.error().display()});
  }
  // The bundle root may itself be reached through a link, so the comparison uses the canonical
  // root. With /a linking to /b, both sides become the archive folder under /b.
  if (*canonical != bundle::archive_dir(*root)) {
    return std::unexpected(svc_error::ArchiveIo{std::string(kEscapesArchiveDir)});
  }
  return std::move(*canonical);
}

SvcResult<std::filesystem::path> prepare_archive_dir(const std::filesystem::path& bundle_root) {
  using namespace nodes_shared_detail;
  const auto dir = bundle::archive_dir(bundle_root);
  // Refused before creating: a dangling link would otherwise make its
  // target.
  if (is_link(dir)) return std::unexpected(svc_error::ArchiveIo{std::string(kEscapesArchiveDir)});
  std::error_code ec;
  // A folder that already exists is not an error here, so repeated calls simply go on to the check
  // below.
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    return std::unexpected(
        svc_error::ArchiveIo{"create_dir: " + IoError::from_errno(ec.value()).display()});
  }
  return own_archive_dir(bundle_root);
}

}  // namespace qm::nodes
