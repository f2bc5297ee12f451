#include "svc-file/blob_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <system_error>

#include "platform/hex.h"
#include "platform/pause_point.h"
#include "platform/sha256.h"
#include "svc-file/errors/blob.h"
#include "svc-file/errors/database.h"
#include "toolkit/log.h"

namespace qm {
namespace blob_store_detail {

using blob_store::kHashDir;
using blob_store::kTempPrefix;

SvcFileError blob_io(std::string hash, IoError error) {
  return svc_error::BlobIo{std::move(hash), std::move(error)};
}

// Hands out a content in pieces of at most `kReadChunk` bytes; an empty
// piece ends it.
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  virtual IoResult<std::string_view> next() = 0;
};

class MemorySource final : public ChunkSource {
 public:
  explicit MemorySource(std::string_view bytes) : rest_(bytes) {}
  IoResult<std::string_view> next() override {
    const auto piece = rest_.substr(0, blob_store::kReadChunk);
    rest_.remove_prefix(piece.size());
    return piece;
  }

 private:
  std::string_view rest_;
};

class FileSource final : public ChunkSource {
 public:
  explicit FileSource(UniqueFd fd)
      : fd_(std::move(fd)), buffer_(std::make_unique<char[]>(blob_store::kReadChunk)) {}
  IoResult<std::string_view> next() override {
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buffer_.get(), blob_store::kReadChunk);
      if (n >= 0) return std::string_view(buffer_.get(), static_cast<std::size_t>(n));
      if (errno != EINTR) return std::unexpected(IoError::last());
    }
  }

 private:
  UniqueFd fd_;
  std::unique_ptr<char[]> buffer_;
};

// A write buffer in front of a file. Pieces at least as large as the buffer
// go straight to the file once the buffer is empty, so the common 64 KiB
// pieces are written without a copy.
class BufferedWriter {
 public:
  explicit BufferedWriter(int fd)
      : fd_(fd), buffer_(std::make_unique<char[]>(blob_store::kWriteBuffer)) {}

  IoResult<void> write(std::string_view bytes) {
    if (used_ + bytes.size() <= blob_store::kWriteBuffer) {
      std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
      used_ += bytes.size();
      return {};
    }
    if (auto r = flush(); !r) return r;
    if (bytes.size() >= blob_store::kWriteBuffer) return write_all(fd_, bytes);
    std::memcpy(buffer_.get(), bytes.data(), bytes.size());
    used_ = bytes.size();
    return {};
  }

  IoResult<void> flush() {
    const std::string_view pending(buffer_.get(), used_);
    used_ = 0;
    return write_all(fd_, pending);
  }

 private:
  int fd_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
};

// Storing a content (`put_from`), in this order:
//   1. A notebook open read-only: read and hash the content, then refuse it
//      with `ReadOnlyBundle`; nothing is written, not even a temporary file.
//   2. Create a temporary file in `sha256`.
//   3. Copy the content into it through the write buffer, 64 KiB at a time,
//      hashing and counting each piece.
//   4. Flush the buffer and force the file to stable storage.
//   5. Finish the digest: the hash and the size.
//   6. Create the two folders of the final name (durable when new).
//   7. Move the temporary file to its final name without replacing
//      anything; a file already there is kept as it is, the temporary one
//      removed.
//   8. Log the event `blob_store.put`.
//   9. Lock the connection.
//  10. BEGIN IMMEDIATE.
//  11. Read the stored size of the hash.
//  12. A row: the same size is a dedupe, another `BlobSizeMismatch`; no row:
//      insert it with reference count 0.
//  13. COMMIT (a failure anywhere rolls back).

struct Written {
  std::string hash;
  std::uint64_t size = 0;
};

// The loop of steps 1 and 3: reads the content to its end, hashing and
// counting each piece and handing it to `take` (which may fail).
template <class Take>
IoResult<Written> read_and_hash(ChunkSource& source, Take&& take) {
  Sha256 hasher;
  std::uint64_t size = 0;
  for (;;) {
    auto piece = source.next();
    if (!piece) return std::unexpected(std::move(piece.error()));
    if (piece->empty()) break;
    if (auto r = take(*piece); !r) return std::unexpected(std::move(r.error()));
    hasher.update(*piece);
    size += piece->size();
  }
  return Written{to_hex(hasher.finish()), size};
}

// Steps 3 to 5: copy the content into the temporary file while hashing it,
// then force it to stable storage.
IoResult<Written> write_and_hash(ChunkSource& source, int fd) {
  BufferedWriter writer(fd);
  auto written = read_and_hash(source, [&](std::string_view piece) { return writer.write(piece); });
  if (!written) return written;
  if (auto r = writer.flush(); !r) return std::unexpected(std::move(r.error()));
  if (auto r = fsync_fd(fd); !r) return std::unexpected(std::move(r.error()));
  return written;
}

// Step 1: a notebook open read-only gets nothing written. The content is
// read and hashed all the same (an unreadable source is still `BlobIo`).
SvcResult<PutOutcome> refuse_read_only(ChunkSource& source) {
  auto hashed = read_and_hash(source, [](std::string_view) -> IoResult<void> { return {}; });
  if (!hashed) return std::unexpected(blob_io("", std::move(hashed.error())));
  return std::unexpected(svc_error::ReadOnlyBundle{});
}

IoError from_error_code(const std::error_code& ec) { return IoError::from_errno(ec.value()); }

// Steps 6 and 7: creates the two hash folders and moves the temporary file to
// its final name without replacing anything. Answers whether the final file
// was there already (the temporary file is then removed by `cleanup`).
IoResult<bool> place(const TempFile& temp, TempFileGuard& cleanup,
                     const std::filesystem::path& final_path) {
  const auto bucket = final_path.parent_path();
  std::error_code ec;
  const bool created = std::filesystem::create_directories(bucket, ec);
  if (ec) return std::unexpected(from_error_code(ec));
  if (created) {
    // New folder entries must be durable before a row can name the blob.
    for (const auto& dir : {bucket.parent_path().parent_path(), bucket.parent_path()}) {
      if (auto r = fsync_dir(dir); !r) return std::unexpected(std::move(r.error()));
    }
  }
  if (auto r = rename_no_replace(temp.path, final_path); !r) {
    if (r.error().code == EEXIST) return true;  // kept as it is, not compared
    return std::unexpected(std::move(r.error()));
  }
  cleanup.disarm();
  if (auto r = fsync_dir(bucket); !r) return std::unexpected(std::move(r.error()));
  return false;
}

sqlite::Result<std::optional<std::int64_t>> stored_size(sqlite::Database& db,
                                                        std::string_view hash) {
  return db.first_row(
      "SELECT size_bytes FROM blobs WHERE hash = ?1",
      [](const sqlite::Statement& s) { return s.int64(0); }, hash);
}

sqlite::Result<void> insert_row(sqlite::Database& db, std::string_view hash, std::int64_t size) {
  auto stmt = db.prepare(
      "INSERT INTO blobs(hash, size_bytes, refcount, deleted_at, created_at, updated_at)\n"
      "VALUES (?1, ?2, 0, NULL, unixepoch(), unixepoch())");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind(1, hash).bind(2, size);
  return stmt->run();
}

// Steps 9 to 13: the row, under the connection mutex in one immediate
// transaction. Answers whether the row existed already.
SvcResult<bool> record_row(const BlobStore& store, const std::string& hash, std::uint64_t size) {
  auto guard = bundle::lock_connection(store.connection());
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto& db = guard->db();
  auto tx = sqlite::Transaction::begin_immediate(db);
  if (!tx) return std::unexpected(sqlite_error(tx.error()));
  // The column is a signed 64-bit integer.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const auto capped = static_cast<std::int64_t>(std::min(size, kMax));

  auto stored = stored_size(db, hash);
  if (!stored) return std::unexpected(sqlite_error(stored.error()));
  bool deduped = false;
  if (*stored) {
    if (**stored != capped) {
      return std::unexpected(svc_error::BlobSizeMismatch{hash, static_cast<std::uint64_t>(**stored),
                                                         static_cast<std::uint64_t>(capped)});
    }
    deduped = true;
  } else if (auto r = insert_row(db, hash, capped); !r) {
    return std::unexpected(sqlite_error(r.error()));
  }
  if (auto r = tx->commit(); !r) return std::unexpected(sqlite_error(r.error()));
  return deduped;
}

SvcResult<PutOutcome> put_from(const BlobStore& store, ChunkSource& source) {
  if (store.connection().read_only) return refuse_read_only(source);
  auto temp = create_temp_file(store.root() / kHashDir, kTempPrefix);
  if (!temp) return std::unexpected(blob_io("", std::move(temp.error())));
  TempFileGuard cleanup(temp->path);

  auto written = write_and_hash(source, temp->fd.get());
  if (!written) return std::unexpected(blob_io("", std::move(written.error())));
  pause_point("blob_store.temp_written");

  auto already_present = place(*temp, cleanup, blob_store::blob_path(store, written->hash));
  if (!already_present) {
    return std::unexpected(blob_io(written->hash, std::move(already_present.error())));
  }
  temp->fd.reset();
  cleanup.remove();  // a no-op once the file was moved into place

  log::event(log::Level::Info, blob_store::kTarget,
             {{"event", "blob_store.put"},
              {"hash", written->hash},
              {"size", written->size},
              {"deduped", *already_present}});

  auto deduped = record_row(store, written->hash, written->size);
  if (!deduped) return std::unexpected(std::move(deduped.error()));
  return PutOutcome{std::move(written->hash), written->size, *deduped};
}

}  // namespace blob_store_detail

SvcResult<BlobStore> BlobStore::open(std::filesystem::path root, BundleConnection connection) {
  using namespace blob_store_detail;
  // Nothing is made in a notebook open read-only; its reads find what is there.
  if (connection.read_only) return BlobStore(std::move(root), std::move(connection));
  std::error_code ec;
  std::filesystem::create_directories(root / kHashDir, ec);
  if (ec) return std::unexpected(blob_io("", from_error_code(ec)));
  return BlobStore(std::move(root), std::move(connection));
}

BlobReader::BlobReader(UniqueFd fd)
    : fd_(std::move(fd)), buffer_(std::make_unique<std::uint8_t[]>(kBufferSize)) {}

IoResult<std::size_t> BlobReader::read(std::span<std::uint8_t> out) {
  if (begin_ == end_) {
    // An empty buffer and a large request: read straight into the caller's bytes.
    const bool direct = out.size() >= kBufferSize;
    std::uint8_t* into = direct ? out.data() : buffer_.get();
    const std::size_t want = direct ? out.size() : kBufferSize;
    ssize_t n;
    do {
      n = ::read(fd_.get(), into, want);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(IoError::last());
    if (direct) return static_cast<std::size_t>(n);
    begin_ = 0;
    end_ = static_cast<std::size_t>(n);
  }
  const std::size_t n = std::min(out.size(), end_ - begin_);
  std::memcpy(out.data(), buffer_.get() + begin_, n);
  begin_ += n;
  return n;
}

IoResult<std::uint64_t> BlobReader::remaining() const {
  struct stat st{};
  if (::fstat(fd_.get(), &st) != 0) return std::unexpected(IoError::last());
  const off_t pos = ::lseek(fd_.get(), 0, SEEK_CUR);
  if (pos < 0) return std::unexpected(IoError::last());
  const auto logical = static_cast<std::uint64_t>(pos) - (end_ - begin_);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  return size > logical ? size - logical : 0;
}

namespace blob_store {

bool is_valid_hash(std::string_view hash) {
  return hash.size() == 64 && std::all_of(hash.begin(), hash.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

SvcResult<PutOutcome> put(const BlobStore& store, std::string_view bytes) {
  using namespace blob_store_detail;
  MemorySource source(bytes);
  return put_from(store, source);
}

SvcResult<PutOutcome> put(const BlobStore& store, std::span<const std::uint8_t> bytes) {
  return put(store, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

SvcResult<PutOutcome> put(const BlobStore& store, UniqueFd file) {
  using namespace blob_store_detail;
  FileSource source(std::move(file));
  return put_from(store, source);
}

std::filesystem::path blob_path(const BlobStore& store, std::string_view hash) {
  using namespace blob_store_detail;
  return store.root() / kHashDir / hash.substr(0, 2) / hash.substr(2, 2) /
         (std::string(hash) + ".bin");
}

SvcResult<BlobReader> open_blob(const BlobStore& store, std::string_view hash) {
  using namespace blob_store_detail;
  if (!is_valid_hash(hash)) return std::unexpected(svc_error::InvalidBlobHash{});
  // The store only ever places regular files, but a notebook from elsewhere
  // may hold anything under a blob's name: O_NONBLOCK keeps a FIFO there from
  // hanging the command (and every command behind the notebook's lock).
  UniqueFd fd(::open(blob_path(store, hash).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::unexpected(svc_error::BlobMissingOnDisk{std::string(hash)});
    return std::unexpected(blob_io(std::string(hash), IoError::last()));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(blob_io(std::string(hash), IoError::last()));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(blob_io(std::string(hash), S_ISDIR(st.st_mode)
                                                          ? IoError::from_errno(EISDIR)
                                                          : IoError::other("not a regular file")));
  }
  return BlobReader(std::move(fd));
}

SvcResult<std::string> read_blob(const BlobStore& store, std::string_view hash) {
  using namespace blob_store_detail;
  auto reader = open_blob(store, hash);
  if (!reader) return std::unexpected(std::move(reader.error()));
  auto remaining = reader->remaining();
  if (!remaining) return std::unexpected(blob_io(std::string(hash), std::move(remaining.error())));

  // One allocation for the whole file in the usual case; the extra byte lets
  // the final empty read see the end without enlarging again.
  std::size_t capacity = kReadChunk;
  if (*remaining >= capacity) {
    if (*remaining >= std::numeric_limits<std::size_t>::max() / 2) {
      return std::unexpected(blob_io(std::string(hash), IoError::from_errno(ENOMEM)));
    }
    capacity = std::max<std::size_t>(2 * capacity, *remaining + 1);
  }
  // The buffer is read into as it is given, never zeroed first: each call
  // fills it from `len` until it is full or the file ends, and the string
  // keeps what was read.
  std::string out;
  std::size_t len = 0;
  bool at_end = false;
  bool no_memory = false;
  std::optional<IoError> failed;
  // An exception must not leave it: the string would be left undefined.
  const auto fill = [&](char* data, std::size_t size) noexcept {
    try {
      while (len < size) {
        auto n = reader->read(std::span(reinterpret_cast<std::uint8_t*>(data) + len, size - len));
        if (!n) {
          failed = std::move(n.error());
          break;
        }
        if (*n == 0) {
          at_end = true;
          break;
        }
        len += *n;
      }
    } catch (const std::bad_alloc&) {
      no_memory = true;  // in telling a failed read
    }
    return len;
  };
  try {
    out.resize_and_overwrite(capacity, fill);
    // Full before its end: the file grew meanwhile.
    while (!at_end && !failed && !no_memory) out.resize_and_overwrite(out.size() * 2, fill);
  } catch (const std::bad_alloc&) {
    return std::unexpected(blob_io(std::string(hash), IoError::from_errno(ENOMEM)));
  } catch (const std::length_error&) {
    return std::unexpected(blob_io(std::string(hash), IoError::from_errno(ENOMEM)));
  }
  if (no_memory) return std::unexpected(blob_io(std::string(hash), IoError::from_errno(ENOMEM)));
  if (failed) return std::unexpected(blob_io(std::string(hash), std::move(*failed)));
  return out;
}

}  // namespace blob_store
}  // namespace qm
