// The content-addressed blob store of a notebook. Every content kept outside
// the table rows is stored once, as a file named by the SHA-256 of its bytes
// below the bundle's `blobs` folder, with a matching row in the `blobs` table:
//
//   blobs/sha256/<hash[0:2]>/<hash[2:4]>/<hash>.bin   the content, exactly
//   blobs/sha256/.tmpXXXXXX                            a store in progress
//
// A content reaches stable storage under its temporary name before it is
// moved, without replacing anything, to its final name, and only then is its
// row inserted; so a blob file under its final name is always complete. The
// store creates files and rows and never removes them; reference counts and
// deletion marks belong to the database triggers. In a notebook open
// read-only it creates nothing at all, not even a folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "platform/fs.h"
#include "svc-file/bundle_connection.h"

namespace qm {

// A short-lived value made for one command: the store root (the bundle's
// `blobs` folder) and the notebook's connection. It holds no lock and no file.
class BlobStore {
 public:
  // Creates `root/sha256` with all missing parents, except for a connection
  // flagged read-only. Failure: `BlobIo` with an empty hash.
  static SvcResult<BlobStore> open(std::filesystem::path root, BundleConnection connection);

  const std::filesystem::path& root() const { return root_; }
  const BundleConnection& connection() const { return connection_; }

 private:
  BlobStore(std::filesystem::path root, BundleConnection connection)
      : root_(std::move(root)), connection_(std::move(connection)) {}
  std::filesystem::path root_;
  BundleConnection connection_;  // a copy of the shared handle: same connection and mutex
};

struct PutOutcome {
  std::string hash;    // 64 lower-case hex digits
  std::uint64_t size;  // bytes stored
  bool deduped;        // the `blobs` row existed already (with the same size)
  friend bool operator==(const PutOutcome&, const PutOutcome&) = default;
};

// Reads a blob file through an 8,192-byte buffer.
class BlobReader {
 public:
  static constexpr std::size_t kBufferSize = 8192;
  explicit BlobReader(UniqueFd fd);

  // Up to `out.size()` bytes; 0 at the end of the file.
  IoResult<std::size_t> read(std::span<std::uint8_t> out);
  // Bytes between the read position and the end of the file.
  IoResult<std::uint64_t> remaining() const;

 private:
  UniqueFd fd_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t begin_ = 0;  // unread bytes of the buffer are [begin_, end_)
  std::size_t end_ = 0;
};

namespace blob_store {

inline constexpr std::string_view kTarget = "quillmark_svc_file::blob_store";
// The folder of the blobs below the store's root, and the prefix of the
// temporary file a put writes there before its rename (platform/fs.h).
inline constexpr std::string_view kHashDir = "sha256";
inline constexpr std::string_view kTempPrefix = ".tmp";
inline constexpr std::size_t kReadChunk = 65536;
inline constexpr std::size_t kWriteBuffer = 8192;

// Exactly 64 characters, each one of 0-9 or a-f.
bool is_valid_hash(std::string_view hash);

// Stores a content: the file first (durable, under its final name), then
// the row. The caller must not hold the connection guard: the store takes it
// for the row, and the mutex is not re-entrant. A read-only notebook gets
// `ReadOnlyBundle` once the content was read and hashed, before any write
// (an unreadable source is `BlobIo` first).
//
// A content held in memory:
SvcResult<PutOutcome> put(const BlobStore& store, std::string_view bytes);
SvcResult<PutOutcome> put(const BlobStore& store, std::span<const std::uint8_t> bytes);
// Stores an open file from its current position to its end, and closes it.
SvcResult<PutOutcome> put(const BlobStore& store, UniqueFd file);

// `root/sha256/<h[0:2]>/<h[2:4]>/<h>.bin`. Expects a hash the store has
// validated or computed (at least four characters).
std::filesystem::path blob_path(const BlobStore& store, std::string_view hash);

// Validates the hash and opens its file without ever waiting. `InvalidBlobHash`,
// then `BlobMissingOnDisk` when there is no file, otherwise `BlobIo` (a folder
// or anything else that is not a regular file under the blob's name included).
SvcResult<BlobReader> open_blob(const BlobStore& store, std::string_view hash);

// The whole content of a blob. The name is trusted: the bytes are not hashed
// again.
SvcResult<std::string> read_blob(const BlobStore& store, std::string_view hash);

}  // namespace blob_store
}  // namespace qm
