#include "bench/backup_bench_floors.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/backup_bench_child.h"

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
  std::vector<std::uint8_t> tags((bytes.size() / chunk_size + 1) * kTagLen);
  const auto each_chunk = [&](auto&& call) {
    std::size_t at = 0;
    std::size_t index = 0;
    do {
      const std::size_t length = std::min<std::size_t>(chunk_size, bytes.size() - at);
      nonce[23] = static_cast<std::uint8_t>(index);
      call(bytes.data() + at, length, tags.data() + index * kTagLen);
      at += length;
      ++index;
    } while (at < bytes.size());
  };
  auto start = Clock::now();
  each_chunk([&](std::uint8_t* chunk, std::size_t length, std::uint8_t* tag) {
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(chunk, tag, nullptr, chunk, length,
                                                        nullptr, 0, nullptr, nonce.data(),
                                                        key.data());
  });
  const double sealed = seconds_since(start);
  start = Clock::now();
  each_chunk([&](std::uint8_t* chunk, std::size_t length, std::uint8_t* tag) {
    if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(chunk, nullptr, chunk, length, tag,
                                                            nullptr, 0, nonce.data(),
                                                            key.data()) != 0) {
      fail("the cipher floor did not open what it sealed");
    }
  });
  return {sealed, seconds_since(start)};
}

}  // namespace backup_bench_floors_detail

using namespace backup_bench_floors_detail;

double backup_and_fsync(const fs::path& database, const fs::path& copy,
                        const fs::path& error_log) {
  fs::remove(copy);
  const auto start = Clock::now();
  (void)run_child({"sqlite3", database.string(), ".backup '" + copy.string() + "'"}, {},
                  error_log);
  const int fd = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) fail("cannot flush the shell's copy");
  ::close(fd);
  return seconds_since(start);
}

double shell_statement(const fs::path& database, const char* sql, const fs::path& error_log) {
  return run_child({"sqlite3", database.string(), sql}, {}, error_log).seconds;
}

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
      std::vector<std::uint8_t> bytes(piece.begin(), piece.begin() + static_cast<long>(got));
      const auto [sealed, opened] = seal_and_open(bytes, chunk_size, key);
      out.open_all += opened;
      out.all_bytes += got;
      if (entry.path() == database) continue;
      out.seal_files += sealed;
      out.file_bytes += got;
    }
    std::fclose(in);
  }
  return out;
}

}  // namespace qm::bench
