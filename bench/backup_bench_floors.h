// The floors the backup benchmark holds our steps against, each measured in
// the same run as the steps, on the same files:
//   - the snapshot: the sqlite3 shell's `.backup` of the notebook's database
//     into a new file, and that file's fsync;
//   - the source check: the sqlite3 shell's "PRAGMA quick_check(1)" of it;
//   - verification: one read of a copy of the database (the bytes of the
//     snapshot it downloads), and, apart, the sqlite3 shell's integrity and
//     foreign-key checks of that copy (the checks a replica must pass);
//   - sealing and opening: libsodium's XChaCha20-Poly1305 over the bundle's
//     files in chunks of the destination's chunk size, in memory, on this
//     one thread.
// The shell runs as a child process, timed from its spawn to its end, as
// our side is.
#pragma once

#include <cstdint>
#include <filesystem>

namespace qm::bench {

// The sqlite3 shell's `.backup` of `database` into `copy` (replaced), then
// copy's fsync: seconds.
double backup_and_fsync(const std::filesystem::path& database, const std::filesystem::path& copy,
                        const std::filesystem::path& error_log);

// The sqlite3 shell running `sql` on `database`: seconds.
double shell_statement(const std::filesystem::path& database, const char* sql,
                       const std::filesystem::path& error_log);

// One read of `file` in pieces of 1 MiB: seconds.
double read_once(const std::filesystem::path& file);

// The cipher's seconds over the bytes of the files below a bundle.
struct CipherSeconds {
  double seal_files = 0;  // every file but the database, sealed
  double open_all = 0;    // every file, the database too, opened
  std::uint64_t file_bytes = 0;
  std::uint64_t all_bytes = 0;
};

// Reads each file below `root` (untimed, a few MiB at a time) and times the cipher over it
// in chunks of `chunk_size` bytes; `database` is the file name left out of
// the sealing.
CipherSeconds cipher_over(const std::filesystem::path& root, const std::filesystem::path& database,
                          std::uint32_t chunk_size);

}  // namespace qm::bench
