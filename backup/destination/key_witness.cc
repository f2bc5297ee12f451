/*
 * Keeps a JSON list of which passphrase store holds each destination's secret, in step with the
 * stores themselves. Recording and forgetting both take the witness lock, read the file afresh
 * into the caller's KeyWitness, change that copy and write it back, so what the caller passed in
 * is discarded. Recording writes the list before the store gets the secret; forgetting deletes
 * secrets before it shortens the list. Either way an interruption leaves an entry without a secret
 * rather than a secret without an entry. Lookups work on an already loaded witness and pass its
 * recorded backend on as the expected one.
 */
#include "backup/destination/key_witness.h"

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "backup/destination/destination_registry.h"
#include "backup/format/key_audit.h"
#include "backup/objects/errors/encryption.h"
#include "records/json_text.h"
#include "svc-file/errors/settings.h"
#include "svc-file/on_disk.h"
#include "toolkit/audit_emit.h"

namespace qm::destination {
namespace key_witness_detail {

namespace fs = std::filesystem;
using key_witness::LoadState;
using key_witness::StoredEntry;

// One lock for the process, built on first use; kWitnessFile carries this function's address, so
// the file's kind and the functions below name the same lock.
OnDiskWriteLock& witness_lock() {
  static OnDiskWriteLock lock;
  return lock;
}
constexpr OnDiskKind kWitnessFile{key_witness::kFileName, 1,
                                  OnDiskFamily::settings, FolderLinks::followed,
                                  &witness_lock,          FileAccess::owner_only};

// The whole document as read from text: its shape is judged first, then
// its version.
struct Document {
  std::uint32_t schema_version = 0;
  key_witness::Payload payload;
  static constexpr auto kRecord = records::record<Document>(
      "OnDisk", records::field("schema_version", &Document::schema_version),
      records::field("payload", &Document::payload));
};

// The file's folder; none without an application data folder, so that no
// path under the working folder is ever formed.
std::optional<fs::path> folder_of(const fs::path& app_data) {
  if (app_data.empty()) return std::nullopt;
  return app_data / key_witness::kFolder;
}

// Only meaningful after is_unreadable: loaded and absent would also come out as "malformed".
std::string_view reason_word(LoadState state) {
  switch (state) {
    case LoadState::io:
      return "io";
    case LoadState::future_schema:
      return "future_schema";
    default:
      return "malformed";
  }
}

// Absent is not among these: a missing file is an ordinary empty witness, which load reports no
// event for and forget_all may write over.
bool is_unreadable(LoadState state) {
  return state == LoadState::io || state == LoadState::malformed ||
         state == LoadState::future_schema;
}

KeyWitness unreadable(LoadState state) { return KeyWitness{{}, state}; }

// The witness in the file, without an event (the caller reports it).
KeyWitness read_file(const fs::path& app_data) {
  const auto folder = folder_of(app_data);
  if (!folder) return unreadable(LoadState::io);
  auto bytes = on_disk::read_bytes(*folder, kWitnessFile);
  if (!bytes) return unreadable(LoadState::io);
  // Two layers: a failed read was answered above as io, while a read that found no file, or zero
  // bytes, gives the default witness, absent with no entries.
  if (!*bytes || (*bytes)->empty()) return KeyWitness{};
  return key_witness::read_text(**bytes);
}

// The write stages of `store`; the caller holds the witness lock.
SvcResult<void> store_held(const fs::path& app_data, const std::vector<StoredEntry>& entries) {
  // Takes no lock itself because record_key_holder and forget_all already hold it across their
  // read, change and write; store takes it for a lone write.
  const auto folder = folder_of(app_data);
  if (!folder)
    return std::unexpected(svc_error::SettingsIo{"create_dir", IoError::from_errno(ENOENT)});
  const std::string text = key_witness::to_text(entries);
  // An id JSON cannot carry would leave a file its own reader refuses.
  if (key_witness::read_text(text).load_state != LoadState::loaded) {
    return std::unexpected(on_disk::serialize_error(kWitnessFile));
  }
  return on_disk::write_text(*folder, kWitnessFile, text);
}

// An entry without a backend counts as named, so recording that destination again replaces it and
// needs no eviction.
bool names(const KeyWitness& witness, std::string_view destination_id) {
  return witness.holder_of(destination_id).kind != KeyHolder::Kind::not_recorded;
}

// Makes room for one more destination by deleting the oldest one's secret.
void evict_oldest(KeyWitness& witness, BackupKeyStore& keys, KeyHolderOutcome& out) {
  // A copy, since remove_destination erases the element this id lives in. The list must not be
  // empty; the caller's capacity check ensures that.
  const std::string oldest = witness.entries.front().destination_id;
  // The secret goes first. If the store refuses, the entry stays listed, so a later forget_all can
  // still find that secret.
  if (!keys.remove(oldest)) {
    out.eviction_refused = true;
    return;
  }
  witness.remove_destination(oldest);
  key_audit::emit_cache_evicted(oldest, "capped");
  out.evicted_destination_id = oldest;
}

ForgetAllOutcome::WitnessCondition starting_condition(const KeyWitness& witness) {
  using Condition = ForgetAllOutcome::WitnessCondition;
  switch (witness.load_state) {
    case LoadState::io:
      return Condition::io;
    case LoadState::malformed:
      return Condition::malformed;
    case LoadState::future_schema:
      return Condition::future_schema;
    default:
      break;
  }
  // A file that parsed can still be reported malformed, when one entry lacks a backend. Its
  // load_state stays loaded, so forget_all still deletes its secrets and rewrites it.
  const bool damaged = std::ranges::any_of(
      witness.entries, [](const StoredEntry& entry) { return !entry.backend.has_value(); });
  return damaged ? Condition::malformed : Condition::intact;
}

// The recorded ids in order, each once.
std::vector<std::string> distinct_ids(const std::vector<StoredEntry>& entries) {
  // The file may list an id twice: a, b, a gives a, b, so each secret is deleted and counted once.
  std::vector<std::string> ids;
  for (const auto& entry : entries) {
    if (std::ranges::find(ids, entry.destination_id) == ids.end())
      ids.push_back(entry.destination_id);
  }
  return ids;
}

void forget_keys(KeyWitness& witness, BackupKeyStore& keys, ForgetAllOutcome& out) {
  // Loops over a separate list of ids, because remove_destination changes witness.entries on the
  // way.
  for (const auto& id : distinct_ids(witness.entries)) {
    if (auto removed = keys.remove(id); !removed) {
      out.key_failures.emplace_back(id, removed.error());
      // The entry is kept, so the rewritten file still names the secret that was not deleted.
      continue;
    }
    witness.remove_destination(id);
    key_audit::emit_cache_evicted(id, "requested");
    ++out.keys_forgotten;
  }
}

// Object-store credentials of every registry entry; none is touched when
// the registry cannot be read.
void forget_credentials(const fs::path& app_data, DestinationCredentialStore& credentials,
                        ForgetAllOutcome& out) {
  const auto registry = DestinationRegistry::load(app_data);
  if (!registry) {
    out.witness_condition = ForgetAllOutcome::WitnessCondition::io;
    return;
  }
  for (const auto& entry : registry->destinations()) {
    // One refusal does not stop the rest; it is noted with the entry's id and the loop goes on.
    if (auto deleted = credentials.delete_object_store_credential(entry.id); !deleted) {
      out.credential_failures.emplace_back(entry.id, deleted.error());
      continue;
    }
    ++out.credentials_forgotten;
  }
}

}  // namespace key_witness_detail

KeyHolder KeyWitness::holder_of(std::string_view destination_id) const {
  const auto it =
      std::ranges::find(entries, destination_id, &key_witness::StoredEntry::destination_id);
  if (it == entries.end()) return {};
  if (!it->backend) return {KeyHolder::Kind::without_backend, {}};
  return {KeyHolder::Kind::recorded, *it->backend};
}

std::optional<std::string> KeyWitness::recorded_backend(std::string_view destination_id) const {
  KeyHolder holder = holder_of(destination_id);
  if (holder.kind != KeyHolder::Kind::recorded) return std::nullopt;
  return std::move(holder.backend);
}

// The id must not be a view into one of these entries, as erasing moves the strings while they are
// still being compared.
void KeyWitness::remove_destination(std::string_view destination_id) {
  std::erase_if(entries, [&](const key_witness::StoredEntry& entry) {
    return entry.destination_id == destination_id;
  });
}

namespace key_witness {

using namespace key_witness_detail;

KeyWitness read_text(std::string_view text) {
  auto document = records::read_text<Document>(text);
  if (!document) return unreadable(LoadState::malformed);
  // Zero is also the field's initial value and is never a written version. With the current
  // version 1, a document saying 2 is future_schema and its entries are dropped.
  if (document->schema_version == 0) return unreadable(LoadState::malformed);
  if (document->schema_version > kWitnessFile.current_version) {
    return unreadable(LoadState::future_schema);
  }
  return KeyWitness{std::move(document->payload.destinations), LoadState::loaded};
}

std::string to_text(const std::vector<StoredEntry>& entries) {
  return OnDisk::envelope_text(kWitnessFile.current_version, Payload{entries});
}

// Reads without the lock, so the result can be out of date by the time it is used; the functions
// that change the file read it again.
KeyWitness load(const std::filesystem::path& app_data) {
  KeyWitness witness = read_file(app_data);
  if (is_unreadable(witness.load_state)) {
    audit_emit::emit_success(audit_emit::kBundleLifecycle, "backup_key_witness_unreadable",
                             {{"reason", reason_word(witness.load_state)}});
  }
  return witness;
}

SvcResult<void> store(const std::filesystem::path& app_data,
                      const std::vector<StoredEntry>& entries) {
  const auto held = witness_lock().hold();
  return store_held(app_data, entries);
}

KeyHolderOutcome record_key_holder(const std::filesystem::path& app_data, KeyWitness& witness,
                                   BackupKeyStore& keys, std::string_view destination_id,
                                   SecretBytes secret) {
  KeyHolderOutcome out;
  const std::string backend(keys.backend_id());
  // Held until the store has the secret: a forget_all in between would find
  // the entry, delete nothing and drop it, leaving the secret unrecorded.
  const auto held = witness_lock().hold();
  witness = read_file(app_data);
  // With 64 entries, a new id evicts one and is then appended, giving 64 again; an id already
  // listed evicts nothing. An unreadable file reads as no entries, so it never evicts and is
  // replaced by the write below.
  if (!names(witness, destination_id) && witness.entries.size() >= kCapacity) {
    evict_oldest(witness, keys, out);
  }
  // Removing before appending makes the destination the newest: recording a in a, b, c gives b, c,
  // a, and b is then next to be evicted.
  witness.remove_destination(destination_id);
  witness.entries.push_back({std::string(destination_id), backend});
  if (!store_held(app_data, witness.entries)) {
    witness.remove_destination(destination_id);
    secret.wipe();
    out.status = KeyHolderOutcome::Status::witness_not_written;
    return out;
  }
  witness.load_state = LoadState::loaded;
  const auto put = keys.set(destination_id, secret.bytes());
  secret.wipe();
  // The entry stays in the file although the store refused, so the destination remains listed for
  // a later forget_all.
  if (!put) {
    out.status = KeyHolderOutcome::Status::store_refused;
    out.store_answer = put.error();
    return out;
  }
  key_audit::emit_cache_stored(destination_id, backend);
  return out;
}

SvcResult<KeyLookup> check_destination(const PassphraseStorePolicy& policy, BackupKeyStore& keys,
                                       std::string_view destination_id, const KeyWitness& witness) {
  // Without an expected backend, the lookup has no recorded store to compare the answering one
  // with.
  if (policy.kind != PassphraseStorePolicy::Kind::Auto) {
    return key_store::lookup_backup_key(policy, keys, destination_id, std::nullopt);
  }
  const KeyHolder holder = witness.holder_of(destination_id);
  switch (holder.kind) {
    case KeyHolder::Kind::not_recorded:
      return key_store::lookup_backup_key(policy, keys, destination_id, std::nullopt);
    case KeyHolder::Kind::recorded:
      return key_store::lookup_backup_key(policy, keys, destination_id, holder.backend);
    case KeyHolder::Kind::without_backend:
      // Asking with no expected backend here would treat a damaged entry like an unrecorded one
      // and skip the substitution check, so it fails instead.
      break;
  }
  audit_emit::emit_failure(audit_emit::kBundleLifecycleFailed, "backup_key_witness_damaged",
                           {{"destination_id", destination_id}, {"reason", "witness_missing"}});
  return std::unexpected(svc_error::BackupKeyWitnessDamaged{
      std::string(destination_id), "the destination is recorded but no backend witness is"});
}

ForgetAllOutcome forget_all(const std::filesystem::path& app_data, KeyWitness& witness,
                            BackupKeyStore& keys, DestinationCredentialStore& credentials) {
  ForgetAllOutcome out;
  {
    const auto held = witness_lock().hold();
    witness = read_file(app_data);
    for (const auto& entry : witness.entries)
      out.recorded_destinations.push_back(entry.destination_id);
    // Judged before forget_keys, which could remove the very entry without a backend that makes
    // the list malformed.
    out.witness_condition = starting_condition(witness);
    forget_keys(witness, keys, out);
    // A file that cannot be read is left as it is: rewriting it would lose
    // the record of every passphrase it names, which stay saved. The
    // condition already says the witness was not trusted.
    if (!is_unreadable(witness.load_state)) {
      // Also runs when there was no file, which then leaves one with an empty list.
      if (store_held(app_data, witness.entries)) {
        witness.load_state = LoadState::loaded;
      } else {
        // The old file remains and still names destinations whose secrets are already deleted,
        // while witness holds only the refused ones.
        out.witness_condition = ForgetAllOutcome::WitnessCondition::io;
      }
    }
  }
  // Runs after the lock is released and whatever became of the witness, so an unreadable witness
  // does not keep the credentials from being deleted.
  forget_credentials(app_data, credentials, out);
  return out;
}

}  // namespace key_witness

}  // namespace qm::destination
