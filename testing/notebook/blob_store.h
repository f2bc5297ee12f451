// Test support for the blob store and image import tests (and the blob store
// benchmark): a migrated notebook database in a temporary folder with its
// blob store, and the image fixtures.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "svc-file/blob_store.h"
#include "testing/notebook/sql.h"

namespace qm::testing {

// A notebook folder whose database is at the latest schema, and the blob
// store on its `blobs` folder.
class BlobNotebook : public NotebookDir {
 public:
  // The store, on a copy of the connection flagged read-only when asked.
  BlobStore open_store(bool read_only = false) const {
    BundleConnection conn = conn_;
    conn.read_only = read_only;
    auto store = BlobStore::open(blobs_root(), std::move(conn));
    if (!store) throw std::runtime_error("cannot open the blob store: " + store.error().display());
    return std::move(*store);
  }
};

// A file of the image fixtures, the images in svc-file/testdata/images.
std::filesystem::path image_fixture(std::string_view name);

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
