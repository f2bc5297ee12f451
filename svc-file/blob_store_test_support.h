// Test support for the blob store and image import tests (and the blob store
// benchmark): a migrated notebook database in a temporary folder with its
// blob store, a few SQL helpers, and the image fixtures.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "svc-file/blob_store.h"
#include "svc-file/connection.h"
#include "svc-file/migrations.h"
#include "testing/test_support.h"

namespace qm::testing {

// Opens `<dir>/notebook.db` with the notebook settings and brings it to the
// latest schema.
inline BundleConnection open_blob_database(const std::filesystem::path& dir) {
  auto conn = bundle::open_connection(dir / "notebook.db");
  if (!conn || !migrations::migrate_to_latest(*conn)) std::abort();
  return *conn;
}

// A notebook folder whose database is at the latest schema, and the blob
// store on its `blobs` folder.
class BlobNotebook {
 public:
  BlobNotebook() : conn_(open_blob_database(dir_.path())) {}

  const std::filesystem::path& dir() const { return dir_.path(); }
  const BundleConnection& conn() const { return conn_; }

  // The store, on a copy of the connection flagged read-only when asked.
  BlobStore open_store(bool read_only = false) const {
    BundleConnection conn = conn_;
    conn.read_only = read_only;
    auto store = BlobStore::open(dir_ / "blobs", std::move(conn));
    if (!store) std::abort();
    return std::move(*store);
  }

 protected:
  TempDir dir_;
  BundleConnection conn_;
};

// One value of an SQL query, as text; nothing when there is no row or it fails.
inline std::optional<std::string> query_text(const BundleConnection& conn, std::string_view sql) {
  auto guard = bundle::lock_connection(conn);
  if (!guard) return std::nullopt;
  auto stmt = guard->db().prepare(sql);
  if (!stmt) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  return std::string(stmt->text(0));
}

inline void exec_sql(const BundleConnection& conn, std::string_view sql) {
  auto guard = bundle::lock_connection(conn);
  if (!guard || !guard->db().exec(sql)) std::abort();
}

inline std::filesystem::path image_fixture(std::string_view name) {
  return std::filesystem::path(__FILE__).parent_path() / "testdata" / "images" / name;
}

// The first 33 bytes of a PNG: signature and an IHDR chunk declaring
// `width` x `height` (8-bit RGB). The chunk's CRC is left zero; the header
// reader does not check it.
inline std::string png_header(std::uint32_t width, std::uint32_t height) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  auto be32 = [&out](std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
  };
  be32(13);
  out += "IHDR";
  be32(width);
  be32(height);
  out += std::string("\x08\x02\x00\x00\x00", 5);
  be32(0);
  return out;
}

}  // namespace qm::testing
