// The key witness: "quillmark/backup-key-witness.json" under the
// application data folder, the list of destinations whose passphrase was
// handed to a passphrase store, each with the id of the store that took it.
//
// Reading a remembered passphrase back names the recorded store as the one
// that must answer, so a substituted store is refused instead of trusted
// (`check_destination`). The list is also what bounds the remembered
// passphrases to 64 (the oldest is evicted) and what forgetting every key
// works through (`forget_all`).
//
// The file is an OnDisk envelope, {"schema_version": 1, "payload":
// {"destinations": [{"destination_id", "backend"}, …]}}, written pretty,
// oldest entry first, `backend` null when none was recorded. It never holds
// a secret. Reading never fails: every problem is a `LoadState`, reported
// once by `backup_key_witness_unreadable`; a later record replaces the
// file, forgetting leaves it.
//
// Writes hold the witness's own process-wide lock from the folder's creation
// to the rename. `record_key_holder` holds it from a fresh read of the file
// to the store's put and `forget_all` to its own write, so two of them at
// once never drop each other's entry (which would silently switch the
// substitution check off for that destination, or leave a saved secret no
// forgetting finds).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backup/format/credential_store.h"
#include "backup/format/key_store.h"
#include "backup/format/secret_bytes.h"
#include "errors/error.h"
#include "records/record.h"

namespace qm::destination {

namespace key_witness {

inline constexpr std::string_view kFolder = "quillmark";
inline constexpr std::string_view kFileName = "backup-key-witness.json";
// More recorded destinations than this evict the oldest one's secret.
inline constexpr std::size_t kCapacity = 64;

struct StoredEntry {
  std::string destination_id;
  // The passphrase-store backend that took the secret; none when the file
  // names none (absent or null), which `check_destination` refuses.
  std::optional<std::string> backend;

  static constexpr auto kRecord = records::record<StoredEntry>(
      "StoredEntry", records::field("destination_id", &StoredEntry::destination_id),
      records::defaulted("backend", &StoredEntry::backend));
  friend bool operator==(const StoredEntry&, const StoredEntry&) = default;
};

// The record inside the envelope; an absent list reads as empty.
struct Payload {
  std::vector<StoredEntry> destinations;

  static constexpr auto kRecord = records::record<Payload>(
      "Payload", records::defaulted("destinations", &Payload::destinations));
  friend bool operator==(const Payload&, const Payload&) = default;
};

// The state the file was in when it was read; every state but `loaded`
// holds no entries.
enum class LoadState : std::uint8_t {
  loaded,         // read and understood
  absent,         // no file, or a file of zero bytes
  io,             // the file (or the application data folder) could not be read
  malformed,      // not a version-1 document (version 0 included)
  future_schema,  // a complete document of version 2 or more
};

}  // namespace key_witness

// What the witness records for one destination.
struct KeyHolder {
  enum class Kind : std::uint8_t { not_recorded, without_backend, recorded };
  Kind kind = Kind::not_recorded;
  std::string backend;  // the recorded backend; empty unless `recorded`
};

struct KeyWitness {
  std::vector<key_witness::StoredEntry> entries;  // file order, oldest first
  key_witness::LoadState load_state = key_witness::LoadState::absent;

  // The first entry of `destination_id`.
  KeyHolder holder_of(std::string_view destination_id) const;
  // The backend recorded for `destination_id`; none when it is not listed
  // or listed without one.
  std::optional<std::string> recorded_backend(std::string_view destination_id) const;
  // Removes every entry of `destination_id`, keeping the others' order.
  void remove_destination(std::string_view destination_id);
};

struct KeyHolderOutcome {
  enum class Status : std::uint8_t {
    stored,               // the witness was written and the store took the secret
    witness_not_written,  // the witness could not be written; the store never saw the secret
    store_refused,        // the witness was written; the store did not take the secret
  };
  // The destination whose secret was deleted to make room.
  std::optional<std::string> evicted_destination_id;
  Status status = Status::stored;
  // The store's answer to the put, when `store_refused`.
  std::optional<KeyStoreFailureKind> store_answer;
  // Room was needed and the store refused to delete the oldest secret; the
  // list then holds more than 64 until a later eviction succeeds.
  bool eviction_refused = false;
};

struct ForgetAllOutcome {
  enum class WitnessCondition : std::uint8_t { intact, io, malformed, future_schema };
  std::vector<std::string> recorded_destinations;  // the ids held before, in order
  std::vector<std::pair<std::string, KeyStoreFailureKind>> key_failures;
  std::uint64_t keys_forgotten = 0;
  // (registry entry id, the store's answer) for credentials not deleted.
  std::vector<std::pair<std::string, KeyStoreFailureKind>> credential_failures;
  std::uint64_t credentials_forgotten = 0;
  WitnessCondition witness_condition = WitnessCondition::intact;
};

namespace key_witness {

// The witness of `app_data`. Never fails: no file or an empty one is
// `absent` without an event; anything else that does not read is `io`,
// `malformed` or `future_schema`, after `backup_key_witness_unreadable`
// {reason} on "quillmark.bundle_lifecycle". The document's shape is judged
// before its version, so a newer document of another shape is `malformed`.
KeyWitness load(const std::filesystem::path& app_data);

// The witness's reading of file bytes (a non-empty text): `loaded` with the
// entries, or the unreadable state. Emits nothing.
KeyWitness read_text(std::string_view text);

// The file's text for `entries`, version 1, pretty.
std::string to_text(const std::vector<StoredEntry>& entries);

// Replaces the file with `entries` at version 1, under the witness's lock.
// Errors: SettingsIo with the stage ("create_dir", "serialize", "tempfile",
// "write_tmp", "fsync_tmp", "persist"); the previous file then stays whole.
// Without an application data folder it fails at "create_dir".
SvcResult<void> store(const std::filesystem::path& app_data,
                      const std::vector<StoredEntry>& entries);

// Remembers `secret` as the passphrase of `destination_id`: with the lock
// held, reads the file afresh, evicts the oldest destination's secret when
// a 65th would be recorded, records `destination_id` last with the store's
// backend and writes the file; then, only when the file was written, hands
// the secret to the store. `witness` becomes what was written (or, when
// the write failed, what is in the file minus `destination_id`). The lock
// is held until the store has answered. The secret is wiped on every path
// that does not hand it over.
KeyHolderOutcome record_key_holder(const std::filesystem::path& app_data, KeyWitness& witness,
                                   BackupKeyStore& keys, std::string_view destination_id,
                                   SecretBytes secret);

// Looks the remembered passphrase of `destination_id` up. Under Auto the
// witness's recorded backend is the one expected to answer
// (BackupKeyStoreChanged otherwise), and an entry without a backend fails
// with BackupKeyWitnessDamaged after `backup_key_witness_damaged` (WARN),
// without asking the store. Pinned and Disabled never consult the witness.
SvcResult<KeyLookup> check_destination(const PassphraseStorePolicy& policy, BackupKeyStore& keys,
                                       std::string_view destination_id, const KeyWitness& witness);

// Deletes every recorded destination's secret, rewrites the witness with
// the entries whose deletion was refused (version 1), then deletes the
// object-store credential of every registry entry. Host secrets are kept.
// A file that cannot be read (io, malformed, future_schema) is left as it
// is, since the passphrases it names stay saved, and answers that
// condition. `witness` becomes what is left.
ForgetAllOutcome forget_all(const std::filesystem::path& app_data, KeyWitness& witness,
                            BackupKeyStore& keys, DestinationCredentialStore& credentials);

}  // namespace key_witness

}  // namespace qm::destination
