// Verification of a committed generation: its manifest is read back, every
// bundle file it lists is present at its recorded size, and the database
// snapshot is downloaded into a private temporary folder, where it must have
// the recorded size and SHA-256, pass the replica check and hold the row
// counts the manifest records. Nothing is written at the destination and the
// open notebook is never touched.
//
// Written once over the object interface and instantiated for every kind of
// opened destination, plain or sealed (destination_kind.h). At a sealed one
// entry and snapshot keys pass through the keyed object naming, the
// manifest's never does.
//
// Kept as recorded: entries are confirmed by presence and size only
// (`every_entry_rehashed` is false), and with no generation named the
// newest readable generation of any notebook is verified.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "backup/destination/backup_manifest.h"
#include "backup/destination/destination_layout.h"
#include "backup/engine/destination_kind.h"
#include "backup/engine/generations.h"
#include "backup/engine/snapshot_checks.h"
#include "backup/format/encryption_declaration.h"
#include "backup/format/object_naming.h"
#include "backup/objects/file_sink.h"
#include "backup/objects/hashing_stream.h"
#include "backup/objects/object_interface.h"
#include "errors/error.h"
#include "platform/fs.h"
#include "platform/io_error.h"
#include "platform/saturating.h"

namespace qm {

// What verify::verify_destination answers.
struct VerifyReport {
  std::string notebook_id;
  std::uint64_t entries_checked = 0;
  bool snapshot_rehashed = true;
  bool every_entry_rehashed = false;
  friend bool operator==(const VerifyReport&, const VerifyReport&) = default;
};

namespace verify {

// The name of the snapshot's copy inside its private folder.
inline constexpr std::string_view kCopyFileName = "verify.db";

// BackupGateFailed {"snapshot", the error's display text}.
SvcFileError snapshot_io_failure(IoError error);

namespace verify_detail {

// BackupManifestMissing for an absent manifest, else the get as it came.
SvcResult<std::vector<std::uint8_t>> manifest_found(SvcResult<std::vector<std::uint8_t>> got);

// BackupGateFailed {"entries", …} for an entry absent or of another size.
SvcResult<void> check_entry(const destination::ManifestEntry& entry,
                            SvcResult<std::optional<ObjectMeta>> head);

// The verification copy: its private folder and "verify.db" in it, open for
// writing. Dropping it removes both.
struct Copy {
  PrivateTempFolder folder;
  std::filesystem::path path;
  UniqueFd file;
};
std::expected<Copy, IoError> make_copy();

// The copy's file as the transfer writes it (a FileSink), remembering a
// failure of its own writes: a full local disk is the check that could not
// be made, not a fault of the destination the transport would report.
class CopySink final : public ByteWriter {
 public:
  CopySink(int fd, std::uint64_t limit) : file_(fd, limit) {}
  IoResult<std::size_t> write(std::span<const std::uint8_t> bytes) override;
  IoResult<void> flush() override { return file_.flush(); }
  bool over_limit() const { return file_.over_limit(); }
  const std::optional<IoError>& local_failure() const { return local_failure_; }

 private:
  FileSink file_;
  std::optional<IoError> local_failure_;
};

// What the snapshot transfer came to.
struct Transfer {
  SvcResult<std::uint64_t> streamed;
  HashedBytes received;
  bool over_limit = false;               // more than the recorded size + 1 bytes offered
  std::optional<IoError> local_failure;  // the copy's own write failed
};

// The copy's own failure that ended the transfer, if that is what ended it.
const IoError* local_failure_of(const Transfer& transfer);

// The copy's failure to be made or written: BackupVerifyNoRoom {folder,
// required, the bytes free there} when the disk of the work folder `folder`
// is full (or the quota spent), else snapshot_io_failure.
SvcFileError copy_failure(const IoError& error, const std::filesystem::path& folder,
                          std::uint64_t required);
// The folder copies are made in: the work root, else the system's
// temporary folder.
std::filesystem::path copy_place();
// What verify_generation says of a copy without room: the failure of an
// I/O step, BackupGateFailed {"snapshot", the cause}.
SvcFileError after_writing(SvcFileError error);

// The row counts as the freshness message writes them:
// {"canvas_instances": 0, "nodes": 7}.
std::string row_counts_text(const std::map<std::string, std::int64_t>& counts);

// The events of verify_destination; the report of a verified manifest.
VerifyReport report_of(const destination::BackupManifest& manifest);
void emit_verified(std::string_view destination_id, const VerifyReport& report);
void emit_failed(std::string_view destination_id, const SvcFileError& error);

// The generation to verify when none is named: the last readable one in
// listing order, BackupManifestMissing when there is none.
SvcResult<destination::GenerationId> newest(SvcResult<std::vector<GenerationSummary>> summaries);

// Where a check that failed found its fault: at the destination (bytes it
// handed back proved wrong, or its answers failing), or on this computer,
// which could not make the check at all: the snapshot's copy not made, a
// write to it failed (a full work folder among them), or the copy could
// not be opened or read here (no memory or file descriptor left, the local
// disk failing). Only the first says anything of the generation.
enum class CheckFault : std::uint8_t { destination, this_computer };

// A failed check: the error as the verify command answers it, and for a
// check this computer could not make, what stopped it (`reason`, with the
// figures when it was room).
struct CheckFailure {
  SvcFileError error;
  CheckFault fault = CheckFault::destination;
  std::string reason;
};

// The copy's failure `error` to be made or written in the work folder
// `folder`, of a snapshot of `required` bytes: copy_failure's error, on this
// computer.
CheckFailure not_made_here(const IoError& error, const std::filesystem::path& folder,
                           std::uint64_t required);

// A copy in the work folder `folder` that this computer could not open or
// read (`failed`, from the replica check or the freshness read): the
// check's error, on this computer.
CheckFailure unread_here(snapshot::CopyCheckFailure failed, const std::filesystem::path& folder);

// Steps after the transfer: the size, the digest, the replica check and the
// row counts of the copy against the manifest. The copy goes on return. A
// failure of the copy's own writes, or a copy that could not be opened or
// read here, is this computer's; every other failure the destination's.
std::expected<void, CheckFailure> check_copy(Copy copy, Transfer transfer,
                                             const destination::BackupManifest& manifest);

// What the backup run answers for a check of `generation` that this
// computer could not make: BackupStoredUnchecked {generation, reason}.
SvcFileError stored_unchecked(const destination::GenerationId& generation,
                              const CheckFailure& failure);

// verify_generation's steps (below), a copy that finds no room answered
// as BackupVerifyNoRoom; each failure says where its fault lies.
template <BackupTransport T>
std::expected<destination::BackupManifest, CheckFailure> check_generation(
    T& destination, const destination::GenerationId& generation, const ObjectNaming& naming) {
  const auto failed = [](SvcFileError error) {
    return std::unexpected(CheckFailure{std::move(error), CheckFault::destination, {}});
  };
  auto manifest_key = destination::manifest_object_key(generation);
  if (!manifest_key) return failed(std::move(manifest_key.error()));
  auto bytes = manifest_found(destination.get(*manifest_key));
  if (!bytes) return failed(std::move(bytes.error()));
  auto manifest = destination::BackupManifest::parse(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!manifest) return failed(std::move(manifest.error()));
  for (const auto& entry : manifest->entries) {
    auto key = destination::entry_object_key(generation, entry.path, naming);
    if (!key) return failed(std::move(key.error()));
    if (auto found = check_entry(entry, destination.head(*key)); !found) {
      return failed(std::move(found.error()));
    }
  }
  auto copy = make_copy();
  if (!copy) {
    return std::unexpected(not_made_here(copy.error(), copy_place(), manifest->snapshot.size));
  }
  auto snapshot_key =
      destination::snapshot_object_key(generation, manifest->snapshot.sha256, naming);
  if (!snapshot_key) return failed(std::move(snapshot_key.error()));
  CopySink sink(copy->file.get(), saturating_add(manifest->snapshot.size, 1));
  HashingWriter hashing(sink);
  auto streamed = destination.get_to_sink(*snapshot_key, hashing);
  Transfer transfer{std::move(streamed), std::move(hashing).finish_hex(), sink.over_limit(),
                    sink.local_failure()};
  if (const IoError* cut = local_failure_of(transfer)) {
    return std::unexpected(
        not_made_here(*cut, copy->folder.path().parent_path(), manifest->snapshot.size));
  }
  if (auto checked = check_copy(std::move(*copy), std::move(transfer), *manifest); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return std::move(*manifest);
}

}  // namespace verify_detail

// Verifies the generation `generation` (none: the legacy one) and answers
// the manifest read back; emits nothing. `naming` is the destination's
// (keyed at a sealed destination). Failures, the first ending the call:
//   the manifest key's refusal; BackupManifestMissing for an absent
//     manifest, the get's other errors unchanged; the parse's errors;
//   per entry in order: the key's refusal (BackupEncryptionLegacyReplica for
//     the legacy generation under keyed naming); BackupGateFailed
//     {"entries", "'<path>' is missing from the destination"} or
//     {"entries", "'<path>' is N bytes at the destination, expected M"};
//   BackupGateFailed {"snapshot", …}: the copy folder or "verify.db" not
//     made, or a write to "verify.db" failed (a full local disk); the
//     snapshot key's refusal; the transfer's other errors unchanged;
//     "the snapshot at the destination is not the size the manifest
//     records" (also when more than the size + 1 bytes were offered, of
//     which no more than that reach the disk); "… does not match its
//     recorded checksum"; the replica check's and freshness read's errors;
//   BackupGateFailed {"freshness", "the replica's row counts {…} do not
//     match the snapshot's {…}"}.
// The copy folder is removed on every return after it was made.
template <BackupTransport T>
SvcResult<destination::BackupManifest> verify_generation(
    T& destination, const destination::GenerationId& generation, const ObjectNaming& naming) {
  auto checked = verify_detail::check_generation(destination, generation, naming);
  if (!checked) {
    return std::unexpected(verify_detail::after_writing(std::move(checked.error().error)));
  }
  return std::move(*checked);
}

// The backup run's check of the generation `generation` it has just written
// and committed: verify_generation, but a check this computer could not make
// (the snapshot's copy not made, a write to it failed, the work folder
// without room, the copy not opened or read here for want of memory or file
// descriptors) answers BackupStoredUnchecked {generation, why, with the
// room's figures}: the generation stays a restore point, to be verified
// again later. Every other failure is verify_generation's, BackupGateFailed
// only for bytes the destination handed back that proved wrong.
template <BackupTransport T>
SvcResult<destination::BackupManifest> check_after_writing(
    T& destination, const destination::GenerationId& generation, const ObjectNaming& naming) {
  auto checked = verify_detail::check_generation(destination, generation, naming);
  if (!checked && checked.error().fault == verify_detail::CheckFault::this_computer) {
    return std::unexpected(verify_detail::stored_unchecked(generation, checked.error()));
  }
  if (!checked) {
    return std::unexpected(verify_detail::after_writing(std::move(checked.error().error)));
  }
  return std::move(*checked);
}

// BackupEncryptionStateMismatch {found, expected} when a declaration found
// (`declared`) does not suit the kind of destination (`sealed`): for a
// caller that has read the declaration already.
SvcResult<void> check_declared_state(bool declared, bool sealed);

// Whether the destination is still in the state it was opened in: its
// declaration's read error, or BackupEncryptionStateMismatch {found,
// expected} when a plain destination holds a declaration ("encrypted",
// "not encrypted") or a sealed one none ("not encrypted", "encrypted").
// The commands that act on what they opened ask this first.
template <BackupTransport T>
SvcResult<void> check_encryption_state(T& destination) {
  auto declaration = EncryptionDeclaration::read(destination);
  if (!declaration) return std::unexpected(std::move(declaration.error()));
  return check_declared_state(declaration->has_value(), destination_kind::is_sealed<T>());
}

// Which generation a command names: nothing for the newest readable one,
// else the generation (its id, or none for the legacy one).
using GenerationChoice = std::optional<destination::GenerationId>;

// The body of the verify commands. In order, the first failure ending it:
//   the declaration's read error; BackupEncryptionStateMismatch when the
//     destination's state does not suit its kind;
//   a named generation: read_manifest's errors (BackupGenerationNotFound,
//     BackupGenerationUnreadable, the transport's); none named: the
//     listing's errors, BackupManifestMissing when nothing is readable;
//   verify_generation's errors, but BackupVerifyNoRoom {the work folder,
//     …} for a copy that finds no room there (nothing is written: the
//     check could not be made), after "backup_verify_failed"
//     {destination_id, reason} on quillmark.bundle_lifecycle_failed.
// Success is "backup_verified" {destination_id, notebook_id,
// entries_checked, every_entry_rehashed} on quillmark.bundle_lifecycle.
// The object-name key of a sealed destination lives for the one call of
// verify_generation and is wiped when it returns.
template <BackupTransport T>
SvcResult<VerifyReport> verify_destination(T& destination, const GenerationChoice& generation) {
  using namespace verify_detail;
  if (auto state = check_encryption_state(destination); !state) {
    return std::unexpected(std::move(state.error()));
  }
  const std::string destination_id = destination_kind::destination_id_of(destination);
  SvcResult<destination::GenerationId> chosen = generation.value_or(std::nullopt);
  if (generation) {
    if (auto held = generations::read_manifest(destination, *generation); !held) {
      return std::unexpected(std::move(held.error()));
    }
  } else {
    chosen = newest(generations::summarise(destination));
    if (!chosen) return std::unexpected(std::move(chosen.error()));
  }
  auto verified = check_generation(destination, *chosen, destination_kind::naming_of(destination));
  if (!verified) {
    emit_failed(destination_id, verified.error().error);
    return std::unexpected(std::move(verified.error().error));
  }
  VerifyReport report = report_of(*verified);
  emit_verified(destination_id, report);
  return report;
}

}  // namespace verify
}  // namespace qm
