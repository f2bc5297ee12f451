// The node record and the shared pieces of the tree store: kind words, row
// conversion, names of copies, write error mapping, sibling probes and the
// archive folder.
#include "svc-file/node_row.h"

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "svc-file/errors/database.h"
#include "svc-file/nodes_name.h"
#include "svc-file/nodes_shared.h"
#include "svc-file/nodes_siblings.h"
#include "testing/notebook/nodes.h"

namespace qm {
namespace {

TEST(NodeKindTest, WordsRoundTripAndOthersAreRefused) {
  for (NodeKind kind : {NodeKind::notebook, NodeKind::group, NodeKind::page}) {
    EXPECT_EQ(node_kind_from_word(node_kind_word(kind)), kind);
  }
  EXPECT_EQ(node_kind_word(NodeKind::group), "group");
  for (const char* word : {"Page", "folder", "", "page "}) {
    auto kind = node_kind_from_word(word);
    ASSERT_FALSE(kind.has_value()) << word;
    EXPECT_EQ(kind.error(), std::string("unknown node kind: ") + word);
  }
}

TEST(NodeRowTest, FromRowReadsEachColumnAndRefusesUnknownKinds) {
  testing::NotebookDb db;
  auto guard = bundle::lock_connection(db.conn());
  ASSERT_TRUE(guard.has_value());
  auto stmt = guard->db().prepare(
      "SELECT 'id', 'page', 'parent', 'name', 'c080', 3, 1, 10, 20, 1, '{\"a\":1}' "
      "UNION ALL SELECT 'id2', 'notebook', NULL, 'n', '80', 0, 0, 1, 1, 0, NULL "
      "UNION ALL SELECT 'id3', 'folder', NULL, 'n', '80', 0, 0, 1, 1, 0, NULL");
  ASSERT_TRUE(stmt.has_value());
  ASSERT_TRUE(stmt->step().value());
  EXPECT_EQ(NodeRow::from_row(*stmt).value(),
            (NodeRow{"id", NodeKind::page, "parent", "name", "c080", 3, true, true, "{\"a\":1}", 10,
                     20}));
  ASSERT_TRUE(stmt->step().value());
  EXPECT_EQ(NodeRow::from_row(*stmt).value(), (NodeRow{"id2", NodeKind::notebook, std::nullopt, "n",
                                                       "80", 0, false, false, std::nullopt, 1, 1}));
  ASSERT_TRUE(stmt->step().value());
  auto bad = NodeRow::from_row(*stmt);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().is<svc_error::Sqlite>());
  EXPECT_NE(bad.error().display().find("unknown node kind: folder"), std::string::npos);
}

TEST(NodeNameTest, CopyNameCutsAtACharacterBoundary) {
  std::string euros;  // three bytes each
  for (int i = 0; i < 85; ++i) euros += "\xe2\x82\xac";
  struct Case {
    std::string name;
    std::string expected;
  };
  const Case cases[] = {
      {"Trip", "Trip (copy)"},
      {std::string(248, 'a'), std::string(248, 'a') + " (copy)"},
      {std::string(255, 'a'), std::string(248, 'a') + " (copy)"},
      // 82 euros are 246 bytes; the 83rd would end at byte 249.
      {euros, euros.substr(0, 246) + " (copy)"},
  };
  for (const auto& c : cases) {
    const std::string copy = nodes::copy_name(c.name);
    EXPECT_EQ(copy, c.expected);
    EXPECT_LE(copy.size(), nodes::kMaxNameBytes);
    EXPECT_TRUE(nodes::check_name(copy).has_value());
  }
}

TEST(NodeSharedTest, MapWriteErrorKeepsSqlitesCodeAndText) {
  const auto e = nodes::map_write_error(sqlite::Error{19, 275, "CHECK constraint failed: name"});
  EXPECT_EQ(e.display(),
            "sqlite constraint violation (extended_code=275): CHECK constraint failed: name");
  const auto busy = nodes::map_write_error(sqlite::Error{5, 5, "database is locked"});
  EXPECT_EQ(busy.display(), "sqlite constraint violation (extended_code=5): database is locked");
}

TEST(NodeSharedTest, ReadKindAndProbeCollision) {
  testing::NotebookDb db;
  const auto root = db.add(NodeKind::notebook, std::nullopt, "Root");
  const auto page = db.add(NodeKind::page, root.id, "Page");
  auto guard = bundle::lock_connection(db.conn());
  ASSERT_TRUE(guard.has_value());
  auto& conn = guard->db();
  EXPECT_EQ(nodes::read_kind(conn, page.id), "page");
  EXPECT_EQ(nodes::read_kind(conn, "nothing"), std::nullopt);
  EXPECT_EQ(nodes::select_kind(conn, root.id).value(), "notebook");

  struct Case {
    std::optional<std::string> parent;
    const char* key;
    bool held;
  };
  const Case cases[] = {
      {root.id, "80", true},         {root.id, "c080", false},
      {std::nullopt, "80", true},  // IS matches the null parent of roots
      {std::nullopt, "c080", false}, {page.id, "80", false},
  };
  for (const auto& c : cases) {
    auto found = nodes::probe_collision(conn, c.parent, c.key);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->has_value(), c.held) << c.parent.value_or("<root>") << " " << c.key;
  }
}

TEST(NodeSharedTest, PrepareArchiveDir) {
  testing::TempDir dir;
  const auto root = dir / "Notes.quillmark";
  auto made = nodes::prepare_archive_dir(root);
  ASSERT_TRUE(made.has_value()) << made.error().display();
  EXPECT_EQ(*made, canonicalize(root / ".archive").value());
  EXPECT_TRUE(std::filesystem::is_directory(*made));
  EXPECT_EQ(nodes::prepare_archive_dir(root).value(), *made);  // already there

  testing::write_text(dir / "plain", "a file");
  auto refused = nodes::prepare_archive_dir(dir / "plain");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "archive io error: create_dir: Not a directory (os error 20)");
}

TEST(NodeSharedTest, AnArchiveFolderThatIsALinkIsRefusedBeforeAnythingIsMade) {
  testing::TempDir dir;
  const auto root = dir / "Notes.quillmark";
  std::filesystem::create_directories(root);
  std::filesystem::create_directory(dir / "outside");
  for (const auto& target : {dir / "outside", dir / "nowhere"}) {
    std::filesystem::create_directory_symlink(target, root / ".archive");
    for (const auto& checked : {nodes::prepare_archive_dir(root), nodes::own_archive_dir(root)}) {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().display(), "archive io error: sidecar_escapes_archive_dir");
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
    std::filesystem::remove(root / ".archive");
  }
  EXPECT_EQ(
      nodes::own_archive_dir(root).error().display().rfind("archive io error: canonicalize: ", 0),
      0u);
}

}  // namespace
}  // namespace qm
