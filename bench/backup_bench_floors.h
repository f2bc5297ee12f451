// The floors the backup benchmark holds our steps against, each measured in
// the same run as the steps, on the same files:
//   - the snapshot: the sqlite3 shell's `.backup` of the notebook's database
//     into a new file, and that file's fsync; and, apart, the shell taking
//     the steps a checked snapshot takes (quick check, `VACUUM INTO`,
//     fsync, the copy's integrity and foreign-key checks);
//   - the source check: the sqlite3 shell's "PRAGMA quick_check(1)" of it;
//   - verification: one read of a copy of the database (the bytes of the
//     snapshot it downloads), and, apart, the sqlite3 shell's integrity and
//     foreign-key checks of that copy (the checks a replica must pass);
//   - storing and restoring files: a copy of each, hashed on the way, with
//     its fsync, its rename and its folder's fsync;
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

// The snapshot's own steps at the sqlite3 shell's speed: the source's
// quick check and its `VACUUM INTO` `copy` (replaced), copy's fsync, then
// the integrity and foreign-key checks of the copy: seconds.
double vacuum_and_check(const std::filesystem::path& database, const std::filesystem::path& copy,
                        const std::filesystem::path& error_log);

// Copies each file below `root` but `leave_out` (none when empty) to its
// place below `into` (emptied first) the way a destination or a restore
// keeps a file: a new file in the folder, hashed (SHA-256) on the way, its
// fsync, its rename into place, the folder's fsync, and the fsync of the
// folder each new folder was made in: seconds.
double durable_copies(const std::filesystem::path& root, const std::filesystem::path& leave_out,
                      const std::filesystem::path& into);

// Copies `file` to `to` the same way, the folder already made: seconds.
double durable_copy(const std::filesystem::path& file, const std::filesystem::path& to);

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
