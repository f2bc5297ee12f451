/*
 * Times the bare work beneath a backup: the sqlite3 shell copying or checking a database, files
 * copied durably, a file read once, and file contents sealed and opened with XChaCha20-Poly1305.
 * What needs the shell goes through run_child, which throws when the shell fails; the rest runs in
 * this process. Removing old copies and making buffers happens before a clock starts, so neither
 * counts in the figures.
 */
#include "bench/backup_bench_floors.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/backup_bench_child.h"
#include "platform/sha256.h"

namespace qm::bench {
namespace backup_bench_floors_detail {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kTagLen = crypto_aead_xchacha20poly1305_ietf_ABYTES;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The file is read in pieces of this many chunks, so that this program's
// own peak stays small: restic's figure (wait4's) is at least this
// program's peak.
constexpr std::size_t kChunksPerPiece = 64;

// Seals `bytes` chunk by chunk in place, the tags beside, then opens them
// again; answers the seconds of each.
std::pair<double, double> seal_and_open(std::vector<std::uint8_t>& bytes, std::uint32_t chunk_size,
                                        const std::array<std::uint8_t, 32>& key) {
  std::array<std::uint8_t, 24> nonce{};
  // One tag more than the whole chunks leaves room for a short last one: 150 bytes in chunks of 64
  // make 64, 64 and 22, and 150 / 64 + 1 = 3. chunk_size must not be zero.
  std::vector<std::uint8_t> tags((bytes.size() / chunk_size + 1) * kTagLen);
  const auto each_chunk = [&](auto&& call) {
    std::size_t at = 0;
    std::size_t index = 0;
    do {
      const std::size_t length = std::min<std::size_t>(chunk_size, bytes.size() - at);
      // Both passes walk the chunks in the same order, so opening rebuilds the nonce each chunk
      // was sealed with; with another one the tag would not match.
      nonce[23] = static_cast<std::uint8_t>(index);
      call(bytes.data() + at, length, tags.data() + index * kTagLen);
      at += length;
      ++index;
    } while (at < bytes.size());
  };
  auto start = Clock::now();
  each_chunk([&](std::uint8_t* chunk, std::size_t length, std::uint8_t* tag) {
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(chunk, tag, nullptr, chunk, length, nullptr,
                                                        0, nullptr, nonce.data(), key.data());
  });
  const double sealed = seconds_since(start);
  start = Clock::now();
  each_chunk([&](std::uint8_t* chunk, std::size_t length, std::uint8_t* tag) {
    if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
            chunk, nullptr, chunk, length, tag, nullptr, 0, nonce.data(), key.data()) != 0) {
      fail("the cipher floor did not open what it sealed");
    }
  });
  return {sealed, seconds_since(start)};
}

void flush_file(const fs::path& file) {
  // fsync acts on the file, not on one descriptor's writes, so a read-only descriptor is enough to
  // flush what a finished child wrote.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) fail("cannot flush " + file.string());
  ::close(fd);
}

// Flushing a file does not cover its name: a new or renamed entry is sure to survive a crash only
// once its folder is flushed.
void flush_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) fail("cannot flush " + folder.string());
  ::close(fd);
}

// Makes the folders from `into` down to `folder`, flushing the folder each
// new one was made in.
void make_folders(const fs::path& into, const fs::path& folder) {
  // `folder` must be `into` or lie beneath it. Parents come first: for into/a/b with neither
  // there, a is made and into flushed, then b is made and a flushed.
  if (folder == into || fs::is_directory(folder)) return;
  make_folders(into, folder.parent_path());
  fs::create_directory(folder);
  flush_folder(folder.parent_path());
}

// The read and write size of a copy, as the destination's own.
constexpr std::size_t kCopyPiece = 65'536;

// Copies `from` to a new file beside `to`, hashing it on the way as a
// backup and a restore check each file, flushes it, renames it into place
// and flushes the folder.
void copy_durably(const fs::path& from, const fs::path& to, std::vector<char>& buffer) {
  // Being in the target's own folder keeps the rename within one file system, where it replaces
  // `to` in a single step.
  const fs::path temp = to.parent_path() / ".floor-copy";
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (in < 0 || out < 0) fail("cannot copy " + from.string());
  // The digest is thrown away below; only the time spent computing it counts.
  Sha256 hash;
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) fail("cannot read " + from.string());
    if (n == 0) break;
    hash.update(std::span(reinterpret_cast<const std::uint8_t*>(buffer.data()),
                          static_cast<std::size_t>(n)));
    if (::write(out, buffer.data(), static_cast<std::size_t>(n)) != n) {
      fail("cannot write " + temp.string());
    }
  }
  (void)hash.finish();
  // The contents must reach the disk before the rename, or a crash could leave the final name on
  // an incomplete file.
  if (::fsync(out) != 0) fail("cannot flush " + temp.string());
  ::close(in);
  ::close(out);
  fs::rename(temp, to);
  flush_folder(to.parent_path());
}

}  // namespace backup_bench_floors_detail

using namespace backup_bench_floors_detail;

double backup_and_fsync(const fs::path& database, const fs::path& copy, const fs::path& error_log) {
  fs::remove(copy);
  const auto start = Clock::now();
  (void)run_child({"sqlite3", database.string(), ".backup '" + copy.string() + "'"}, {}, error_log);
  flush_file(copy);
  return seconds_since(start);
}

double vacuum_and_check(const fs::path& database, const fs::path& copy, const fs::path& error_log) {
  // VACUUM INTO refuses a target that already holds data, so an earlier copy has to go first.
  fs::remove(copy);
  const auto start = Clock::now();
  (void)run_child(
      {"sqlite3", database.string(), "PRAGMA quick_check(1); VACUUM INTO '" + copy.string() + "'"},
      {}, error_log);
  flush_file(copy);
  (void)run_child({"sqlite3", copy.string(), "PRAGMA integrity_check; PRAGMA foreign_key_check;"},
                  {}, error_log);
  return seconds_since(start);
}

double durable_copies(const fs::path& root, const fs::path& leave_out, const fs::path& into) {
  fs::remove_all(into);
  fs::create_directories(into);
  flush_folder(into.parent_path());
  std::vector<char> buffer(kCopyPiece);
  const auto start = Clock::now();
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Paths are compared as text, so `leave_out` must be spelled with the same `root` prefix as
    // the entries to match.
    if (!entry.is_regular_file() || entry.path() == leave_out) continue;
    const fs::path target = into / entry.path().lexically_relative(root);
    make_folders(into, target.parent_path());
    copy_durably(entry.path(), target, buffer);
  }
  return seconds_since(start);
}

// The folder of `to` must already exist, as nothing here makes it.
double durable_copy(const fs::path& file, const fs::path& to) {
  std::vector<char> buffer(kCopyPiece);
  const auto start = Clock::now();
  copy_durably(file, to, buffer);
  return seconds_since(start);
}

// The figure is the child's whole run, so the shell's start and exit count along with the
// statement.
double shell_statement(const fs::path& database, const char* sql, const fs::path& error_log) {
  return run_child({"sqlite3", database.string(), sql}, {}, error_log).seconds;
}

// Nothing here empties the page cache, so the time depends on how much of the file earlier work
// left in memory.
double read_once(const fs::path& file) {
  std::vector<char> buffer(1 << 20);
  const auto start = Clock::now();
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("cannot read " + file.string());
  while (::read(fd, buffer.data(), buffer.size()) > 0) {
  }
  ::close(fd);
  return seconds_since(start);
}

CipherSeconds cipher_over(const fs::path& root, const fs::path& database,
                          std::uint32_t chunk_size) {
  if (sodium_init() < 0) fail("libsodium did not start");
  std::array<std::uint8_t, 32> key{};
  randombytes_buf(key.data(), key.size());
  CipherSeconds out;
  std::vector<std::uint8_t> piece(std::size_t{chunk_size} * kChunksPerPiece);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.file_size() == 0) continue;
    std::FILE* in = std::fopen(entry.path().c_str(), "rb");
    if (!in) fail("cannot read " + entry.path().string());
    for (;;) {
      const std::size_t got = std::fread(piece.data(), 1, piece.size(), in);
      if (got == 0) break;
      // Sized to what was read, so a short last piece carries no stale bytes from the one before.
      // This copy and the fread lie outside the timed passes.
      std::vector<std::uint8_t> bytes(piece.begin(), piece.begin() + static_cast<long>(got));
      const auto [sealed, opened] = seal_and_open(bytes, chunk_size, key);
      out.open_all += opened;
      out.all_bytes += got;
      // The database counts towards opening but not sealing: with a database of 10 MB and other
      // files of 4 MB, all_bytes covers 14 MB and file_bytes 4 MB.
      if (entry.path() == database) continue;
      out.seal_files += sealed;
      out.file_bytes += got;
    }
    std::fclose(in);
  }
  return out;
}

}  // namespace qm::bench
