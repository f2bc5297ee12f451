// DestinationRegistry: the per-user list of saved destinations that are not
// plain folders — S3-compatible object stores and paired hosts — kept in
// "quillmark/backup-destinations.json" under the application data folder.
//
// The file is one pretty-printed object, {"schema_version": 2,
// "destinations": [row, …]}; a row is {"id", "nickname", "kind" ("host" or
// "object-store"), then "address" and "fingerprint", or "bucket", "region",
// "host" and "addressing", then "cached_destination_id" when there is one}.
// Version-1 files hold object-store rows without "kind"; the next save
// writes them as version 2.
//
// Reading is tolerant: a damaged row, a row this build cannot read (a newer
// kind), a row that fails the usability check and a usable row past the
// 64th are not served, only counted in `skipped_rows`. Nothing the program
// cannot read is lost, though: every save writes those rows back unchanged,
// in their places, and they count towards the 64 rows `add` allows. Only a
// file whose envelope cannot be read is refused whole (`Malformed`; a
// version above 2 is `FutureSchema`), and a save never replaces such a file.
//
// The value is the caller's; a change reaches the file only through a save,
// which replaces the file atomically (a private temporary file beside it,
// written, flushed, renamed over it, the folder flushed). Every save, and
// every load-change-save through `edit_file`, holds one process-wide lock
// from its guard read to its rename, so no writer loses another's change.
// Loads take no lock: a rename shows them the old file or the new one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backup/destination/kind_list.h"
#include "errors/error.h"
#include "records/json_node.h"
#include "records/record.h"

namespace qm::destination {

// Where a saved destination is: the location of one of the saved kinds
// (kind_list.h: ObjectStoreLocation, HostLocation), tagged in the file by
// the kind's stored word. (The transport's StoredAddress, a host's parsed
// socket address, is another type.)
struct StoredAddress : SavedKinds::each<LocationOf>::into<std::variant> {
  using variant::variant;
  static constexpr auto kTagged =
      records::tagged<StoredAddress>("StoredAddress", "kind", stored_words(SavedKinds{}));
  friend bool operator==(const StoredAddress&, const StoredAddress&) = default;
};

struct StoredEntry {
  std::string id;  // a version-4 UUID, compared byte for byte
  std::string nickname;
  StoredAddress location;
  // The destination id last adopted from the destination's marker when it
  // was opened; none until then.
  std::optional<std::string> cached_destination_id;
  friend bool operator==(const StoredEntry&, const StoredEntry&) = default;
};

namespace host_entry {
// Whether a host address, trimmed, reads as an IP literal and a port.
bool address_is_usable(std::string_view address);
// Whether a location can be served: a host whose trimmed address reads as
// above and whose trimmed fingerprint reads as a certificate pin; an object
// store whose bucket, region and host are not empty once trimmed.
bool is_usable(const StoredAddress& location);
// The first text of a destination that holds a control character a header
// line cannot carry (any C0 control but the tab, and DEL: a line break would
// add lines to a request's head), named in the reason: the
// nickname, then the address and fingerprint, or the bucket, region and
// host. None when every text is clean.
std::optional<FixedText> control_character_refusal(std::string_view nickname,
                                                   const StoredAddress& location);
}  // namespace host_entry

class DestinationRegistry {
 public:
  static constexpr std::size_t kCapacity = 64;
  static constexpr std::uint32_t kSchemaVersion = 2;
  static constexpr std::string_view kFolder = "quillmark";
  static constexpr std::string_view kFileName = "backup-destinations.json";

  // The served rows, in file order, at most 64.
  const std::vector<StoredEntry>& destinations() const { return destinations_; }
  // The rows of the file that are not served (see above).
  std::uint64_t skipped_rows() const { return kept_.size(); }

  // "<app data>/quillmark/backup-destinations.json"; none when there is no
  // application data folder (the empty path), so that no relative path
  // under the working folder is ever formed.
  static std::optional<std::filesystem::path> file_path(const std::filesystem::path& app_data);

  // The registry of the application data folder. No folder, or a file that
  // cannot be read (not a regular file, over 16 MiB, any I/O failure; a
  // FIFO answers at once), is `BackupRegistryUnreadable` {Io}; no file or
  // an empty one is the empty registry.
  static SvcResult<DestinationRegistry> load(const std::filesystem::path& app_data);
  static SvcResult<DestinationRegistry> read_file(const std::filesystem::path& path);

  // Replaces the file with the registry (see above). The file is read
  // first: when it cannot be read its error is answered and nothing is
  // written. Other failures are `SettingsIo`, naming the stage; the old
  // file then stays as it was and no temporary file is left.
  static SvcResult<void> save(const std::filesystem::path& app_data,
                              const DestinationRegistry& registry);

  // Loads the file, lets `change` edit the value (and report what it did),
  // and saves it when `change` answers true, all under the save lock.
  // Answers whether it saved.
  using Change = std::function<bool(DestinationRegistry&)>;
  static SvcResult<bool> edit_file(const std::filesystem::path& app_data, const Change& change);

  // Appends a destination with a fresh id, the trimmed nickname and the
  // location as given, and answers the id. Refuses, changing nothing:
  // `BackupRegistryFull` {64} when the file's rows, served or not, number
  // 64; `BackupRegistryEntryInvalid` for an empty nickname or a location
  // that is not usable (the reason says which).
  SvcResult<std::string> add(std::string_view nickname, StoredAddress location);
  // The same checks, then the first row of `id` (`BackupDestinationNotRegistered`
  // when none) takes the trimmed nickname and the location; a location
  // that differs in any way forgets the cached destination id.
  SvcResult<void> update(std::string_view id, std::string_view nickname, StoredAddress location);
  // The first row of `id`; null when none.
  const StoredEntry* find(std::string_view id) const;
  // Removes every row of `id`; answers whether there was one.
  bool remove(std::string_view id);
  // Records `destination_id` on the first row of `id`; answers the id it
  // held before only when it held another.
  std::optional<std::string> set_cached_destination_id(std::string_view id,
                                                       std::string_view destination_id);

 private:
  friend class RegistryFile;

  // A row that is not served, written back as it was read, after
  // `served_before` served rows.
  struct KeptRow {
    std::size_t served_before = 0;
    records::JsonNode value;
    // A readable object-store row of a version-1 file: written back with
    // the "kind" its version-2 form needs.
    bool needs_kind = false;
  };

  std::vector<StoredEntry> destinations_;
  std::vector<KeptRow> kept_;
};

}  // namespace qm::destination
