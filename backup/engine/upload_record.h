// What this computer's runs put at a destination and had acknowledged, kept
// on this computer until a run of the notebook there succeeds.
//
// A run that fails after some of its blobs went up leaves them at the
// destination with no manifest naming them. Planned against the previous
// manifest alone, the next run would send the same bytes again and count
// them again in the room it needs: two computers that filled one host
// together would both stay refused, and on a line that breaks every few MiB
// every run would fail at the same place. The record lets the next run find
// those blobs present, as the previous generation's are (upload.h), when the
// destination still holds them at their size.
//
// Only what a put of this computer had acknowledged is recorded, under the
// very name the put wrote (the keyed name at a sealed destination): an
// object found at the destination that no run of this computer put stays
// untrusted, so that a stranger's object planted under a content name is
// written over and never named by a manifest.
//
// One file per destination and notebook, in a folder the caller names (the
// program keeps them beside its registry of destinations, in
// "<app data>/quillmark/backup-uploads": kUploadRecordFolder). Its name is
// the SHA-256 of the two ids, so that no text from outside makes a path. It
// only ever grows by whole lines, each one append (O_APPEND) synced before
// the next blob goes, so two programs' lines never mix; a line a crash cut
// short is skipped when read, and costs a blob sent again. The file is
// deleted once a run succeeds: its manifest names what is still wanted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "platform/fs.h"

namespace qm::backup_run {

// The folder beside the registry of destinations that holds the records.
inline constexpr std::string_view kUploadRecordFolder = "backup-uploads";

// One acknowledged put of a blob.
struct AcknowledgedUpload {
  std::string key;          // the logical key, "blobs/…"
  std::string stored_name;  // the name the put wrote: the key, or its keyed name
  std::uint64_t size = 0;   // the bytes the destination acknowledged (plaintext)
  std::string sha256;       // of those bytes, lower-case hexadecimal
  friend bool operator==(const AcknowledgedUpload&, const AcknowledgedUpload&) = default;
};

// The acknowledged uploads by logical key.
using AcknowledgedUploads = std::map<std::string, AcknowledgedUpload, std::less<>>;

class UploadRecord {
 public:
  // The record of `notebook_id`'s uploads to `destination_id` in `folder`.
  // An empty `folder` keeps no record: load() finds nothing, add() and
  // drop() do nothing.
  UploadRecord(const std::filesystem::path& folder, std::string_view destination_id,
               std::string_view notebook_id);

  // The uploads recorded; a later line for a key wins. A missing or
  // unreadable file holds none, and a line that is not whole and well
  // formed is passed over: either only costs blobs sent again.
  AcknowledgedUploads load() const;

  // Appends `upload` and syncs it. Never fails the run: a line that could
  // not be written (a full disk, a folder that cannot be made) only costs
  // its blob being sent again by a later run. After a write cut short, the
  // next line ends the piece first, so that it is read whole.
  void add(const AcknowledgedUpload& upload);

  // Deletes the record (after a successful run).
  void drop();

  // The record's file; empty when none is kept.
  const std::filesystem::path& file() const { return file_; }

 private:
  bool open_for_append();

  std::filesystem::path file_;
  UniqueFd appending_;  // opened by the first add()
  // A write of this record failed, maybe part-way: the next line begins a
  // line of its own.
  bool cut_ = false;
};

namespace upload_record {

// One record line, "\n" included: size, SHA-256, stored name and key, the
// two names in hexadecimal (a key may hold any byte but NUL), and an end
// mark "." that a line cut short lacks, even once ended by the next one.
std::string line_of(const AcknowledgedUpload& upload);

// The uploads of a record file's text.
AcknowledgedUploads read_lines(std::string_view text);

}  // namespace upload_record
}  // namespace qm::backup_run
