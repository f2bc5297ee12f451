// Test support for the blob store and image import tests (and the blob store
// benchmark): a notebook database with the `blobs` table in a temporary
// folder, an open store over it, and the image fixtures.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "svc-file/blob_store.h"
#include "svc-file/connection.h"

namespace qm::testing {

// The `blobs` table exactly as the notebook schema declares it.
inline constexpr std::string_view kBlobsTableDdl = R"sql(
CREATE TABLE blobs (
  hash TEXT NOT NULL PRIMARY KEY
    CHECK (length(hash) = 64)
    CHECK (lower(hash) = hash)
    CHECK (hash NOT GLOB '*[^0-9a-f]*'),
  size_bytes INTEGER NOT NULL CHECK (size_bytes >= 0),
  refcount INTEGER NOT NULL DEFAULT 0 CHECK (refcount >= 0),
  deleted_at INTEGER CHECK (deleted_at IS NULL OR deleted_at >= 0),
  created_at INTEGER NOT NULL CHECK (created_at >= 0),
  updated_at INTEGER NOT NULL CHECK (updated_at >= created_at)
) STRICT;
)sql";

// Opens `<dir>/notebook.db` with the notebook settings and creates the
// `blobs` table in it.
inline BundleConnection open_blob_database(const std::filesystem::path& dir) {
  auto conn = bundle::open_connection(dir / "notebook.db");
  if (!conn) std::abort();
  auto guard = bundle::lock_connection(*conn);
  if (!guard || !guard->db().exec(kBlobsTableDdl)) std::abort();
  return *conn;
}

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
