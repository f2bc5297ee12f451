// Taking the run's snapshot: a private folder, the checked copy, the limit,
// the freshness record, the title, and a second read that hashes the file
// and proves its size. Every step after the folder returns through the
// folder's owner, so a failure leaves nothing behind.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <span>
#include <utility>

#include "backup/engine/outside_database.h"
#include "backup/engine/snapshot.h"
#include "backup/objects/errors/backup.h"
#include "backup/objects/hashing_stream.h"
#include "platform/text.h"
#include "platform/work_folder.h"
#include "svc-file/database_copy.h"

namespace qm::snapshot {
namespace snapshot_take_detail {

namespace fs = std::filesystem;

// The second read's piece size.
constexpr std::size_t kHashPiece = 8'192;

SvcFileError io(std::string reason) { return svc_error::BackupIo{"snapshot", std::move(reason)}; }

IoResult<PrivateTempFolder> make_folder() { return create_work_folder(); }

// The live database's user_version, its low 32 bits.
SvcResult<std::uint32_t> schema_version(sqlite::Database& db) {
  auto version =
      db.first_row("PRAGMA user_version", [](const sqlite::Statement& s) { return s.int64(0); });
  if (!version) {
    return std::unexpected(io(svc_error::concat("could not read the notebook's schema version: ",
                                                version.error().message)));
  }
  return static_cast<std::uint32_t>(version->value_or(0));
}

// The root node's name as the copy holds it; nothing that goes wrong here
// fails the snapshot, it only leaves the generation without a title.
std::optional<std::string> read_title(const fs::path& path) {
  auto db = open_outside_database(path);
  if (!db) return std::nullopt;
  auto name = db->first_row("SELECT name FROM nodes WHERE kind = 'notebook' LIMIT 1",
                            [](const sqlite::Statement& s) -> std::optional<std::string> {
                              if (s.column_type(0) != SQLITE_TEXT) return std::nullopt;
                              return std::string(s.text(0));
                            });
  if (!name || !*name || !**name) return std::nullopt;
  if (trim_unicode_white_space(***name).empty()) return std::nullopt;
  return std::move(***name);
}

// Takes every byte and keeps none: the hash is all the second read is for.
class Discard final : public ByteWriter {
 public:
  IoResult<std::size_t> write(std::span<const std::uint8_t> bytes) override { return bytes.size(); }
  IoResult<void> flush() override { return {}; }
};

// The file's SHA-256 and length, read in pieces of 8192 bytes.
SvcResult<HashedBytes> hash_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    return std::unexpected(io(svc_error::concat("the snapshot could not be reopened to hash: ",
                                                IoError::last().display())));
  }
  Discard discard;
  HashingWriter hashing(discard);
  std::array<std::uint8_t, kHashPiece> piece{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return std::unexpected(
          io(svc_error::concat("the snapshot could not be hashed: ", IoError::last().display())));
    }
    if (n == 0) break;
    if (auto taken = write_all(hashing, std::span(piece).first(static_cast<std::size_t>(n)));
        !taken) {
      return std::unexpected(
          io(svc_error::concat("the snapshot could not be hashed: ", taken.error().display())));
    }
  }
  return std::move(hashing).finish_hex();
}

}  // namespace snapshot_take_detail

SvcResult<DatabaseSnapshot> take_snapshot(ConnectionGuard& guard, std::uint64_t size_limit) {
  using namespace snapshot_take_detail;
  auto folder = make_folder();
  if (!folder) return std::unexpected(io(folder.error().display()));
  fs::path path = folder->path() / kSnapshotFileName;

  auto version = schema_version(guard.db());
  if (!version) return std::unexpected(std::move(version.error()));
  // A full disk's text names the work folder, where the user can make room.
  auto size = migrations::write_validated_snapshot(
      guard, path, *version, free_space, migrations::backup_snapshot(folder->path().parent_path()));
  if (!size) return std::unexpected(std::move(size.error()));
  if (auto fits = check_snapshot_size(*size, size_limit); !fits) {
    return std::unexpected(std::move(fits.error()));
  }
  auto freshness = read_freshness(path);
  if (!freshness) return std::unexpected(std::move(freshness.error()));
  std::optional<std::string> title = read_title(path);

  auto hashed = hash_file(path);
  if (!hashed) return std::unexpected(std::move(hashed.error()));
  if (hashed->total != *size) {
    return std::unexpected(
        io(svc_error::concat("the snapshot measured ", *size, " bytes when written and ",
                             hashed->total, " when hashed")));
  }
  return DatabaseSnapshot{std::move(*folder),
                          std::move(path),
                          std::move(hashed->sha256_hex),
                          std::move(title),
                          *size,
                          std::move(*freshness),
                          *version};
}

}  // namespace qm::snapshot
