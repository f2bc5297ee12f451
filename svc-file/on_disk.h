// OnDisk: the versioned envelope of the application's own small JSON files
// (the application settings, each notebook's settings, the notebook catalog,
// the backup key witness). Every such file is one object, `schema_version`
// then `payload`, read and written here by the same rules whatever its
// record.
//
// Reading never repairs. A missing or empty file is the kind's absent value;
// anything else that does not read is an error, and the file stays as it is
// until a save replaces it. The file is opened without waiting (a FIFO put
// in its place cannot hang the reader) and read only when it is a regular
// file of at most kMaxFileBytes. A payload's key given twice keeps its last
// value; the envelope's own keys may be given once only.
//
// Writing is atomic (platform/durable_replace.h): a new temporary file of
// the saves' own name (".quillmark-tmp-save-…") in the target's folder,
// written, flushed, renamed over the target, then the folder flushed. A failure at any
// stage leaves the previous file whole and no temporary file behind; only a
// process killed midway can leave one. A save never writes a text that its
// own reader would refuse.
//
// Each kind of file has one write lock for the whole process, shared by no
// other kind: every save of the kind holds it, and so does every
// load-change-save (`update_file`) from the load to the rename, so no writer
// loses another's change. Readers take no lock: a rename shows them the old
// file or the new one, never a part. A kind is declared once, by the module
// that owns its file, with its lock beside it:
//
//   OnDiskWriteLock& app_settings_lock() {
//     static OnDiskWriteLock lock;
//     return lock;
//   }
//   constexpr OnDiskKind kAppSettingsFile{"app-settings.json", 1, OnDiskFamily::settings,
//                                         FolderLinks::followed, &app_settings_lock,
//                                         FileAccess::owner_only};
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "errors/error.h"
#include "records/record.h"

namespace qm {

// Whose errors a file's failures are: the settings variants (SettingsIo,
// SettingsMalformed, SettingsFutureSchema) or the catalog's.
enum class OnDiskFamily : std::uint8_t { settings, catalog };

// Whether the file's folder, and the file, may be reached through a link.
// The folders of the application data folder are the user's own: links are
// followed and missing parents made. A folder inside a notebook may come
// from anywhere, so there a link in the folder's place is refused (ELOOP, at
// "read" when loading, at "create_dir" when saving), a linked file is never
// read (a save replaces the link itself), and only the folder itself is
// ever made, never the notebook around it.
enum class FolderLinks : std::uint8_t { followed, refused };

// Who may read the file: its owner only (0600), for the files of the
// application data folder, which name the user's notebooks and
// destinations; or, inside a notebook, whoever may read the notebook
// (0644, less the umask).
enum class FileAccess : std::uint8_t { owner_only, shared };

// The process-wide write lock of one kind of file.
class OnDiskWriteLock {
 public:
  OnDiskWriteLock() = default;
  OnDiskWriteLock(const OnDiskWriteLock&) = delete;
  OnDiskWriteLock& operator=(const OnDiskWriteLock&) = delete;

  // Waits for the lock. It is always released by the holder's guard, on
  // every path, so a failed holder never keeps it from the next.
  [[nodiscard]] std::unique_lock<std::mutex> hold() { return std::unique_lock(mu_); }

 private:
  std::mutex mu_;
};

// One kind of envelope file.
struct OnDiskKind {
  std::string_view file_name;     // e.g. "app-settings.json"
  std::uint32_t current_version;  // the version written, and the newest one read
  OnDiskFamily family;
  FolderLinks folder_links;
  OnDiskWriteLock& (*write_lock)();  // the kind's own lock
  FileAccess access;
};

// The largest file read; a larger one is refused at "read" (EFBIG), so a
// huge file in a notebook from elsewhere never fills the memory.
inline constexpr std::size_t kMaxFileBytes = std::size_t{16} << 20;

// The steps of OnDisk that do not depend on the record.
namespace on_disk {

// Where the payload stands in the parsed text: any value is taken, and left
// there for its own reader, so that a file of megabytes is not copied.
struct PayloadAt {
  const records::JsonNode* node = nullptr;
};

// The envelope as read. (Named after the file's form in reading messages.)
struct Envelope {
  std::uint32_t schema_version = 0;
  PayloadAt payload;
  static constexpr auto kRecord = records::record<Envelope>(
      "OnDisk", records::field("schema_version", &Envelope::schema_version),
      records::field("payload", &Envelope::payload));
};

// The file's bytes; nothing when there is no file.
SvcResult<std::optional<std::string>> read_bytes(const std::filesystem::path& folder,
                                                 const OnDiskKind& kind);
// The payload of a non-empty text at the kind's current version, or the
// envelope's error ("envelope parse: ", version 0, a newer version).
SvcResult<records::JsonNode> open_envelope(std::string_view text, const OnDiskKind& kind);
// The error of a payload the record reader refused ("payload parse: ").
SvcFileError payload_error(std::string_view text, const OnDiskKind& kind, records::ReadError error);
// The error of a record whose text would not read back ("serialize").
SvcFileError serialize_error(const OnDiskKind& kind);
// The stages from the folder's creation to the folder's flush; the caller
// holds the kind's lock.
SvcResult<void> write_text(const std::filesystem::path& folder, const OnDiskKind& kind,
                           std::string_view text);

}  // namespace on_disk

}  // namespace qm

namespace qm::records {

template <>
struct Codec<on_disk::PayloadAt> {
  static bool read(Reader&, const JsonNode& node, on_disk::PayloadAt& out) {
    out.node = &node;
    return true;
  }
};

}  // namespace qm::records

namespace qm {

// Reading and writing envelope files by the rules above.
class OnDisk {
 public:
  // The record of a file's text: the absent value for an empty text, else
  // the envelope and then the payload read by T's record rules.
  template <records::Readable T>
  static SvcResult<T> read_text(std::string_view text, const OnDiskKind& kind, const T& absent) {
    if (text.empty()) return absent;
    auto payload = on_disk::open_envelope(text, kind);
    if (!payload) return std::unexpected(std::move(payload.error()));
    auto record = records::read<T>(*payload);
    if (!record) return std::unexpected(on_disk::payload_error(text, kind, record.error()));
    return std::move(*record);
  }

  // The record of `folder/<kind's file>`; the absent value when there is no
  // file or it is empty.
  template <records::Readable T>
  static SvcResult<T> read_file(const std::filesystem::path& folder, const OnDiskKind& kind,
                                const T& absent) {
    auto bytes = on_disk::read_bytes(folder, kind);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (!*bytes) return absent;
    return read_text(**bytes, kind, absent);
  }

  // The file's text: `{`, "schema_version", "payload" in the pretty layout
  // (two spaces a level), no line break after the closing brace.
  template <records::Writable T>
  static std::string envelope_text(std::uint32_t version, const T& payload) {
    std::string out;
    records::JsonWriter writer(out, records::Layout::pretty);
    writer.begin_object();
    writer.key("schema_version");
    writer.integer(version);
    writer.key("payload");
    records::write(writer, payload);
    writer.end_object();
    return out;
  }

  // Replaces `folder/<kind's file>` with `payload` at the current version,
  // under the kind's write lock. Creates the folder when missing (see
  // FolderLinks). Errors: the Io variant of the kind's family, with the
  // stage.
  template <records::Readable T>
    requires records::Writable<T>
  static SvcResult<void> write_file(const std::filesystem::path& folder, const OnDiskKind& kind,
                                    const T& payload) {
    const auto held = kind.write_lock().hold();
    return write_held(folder, kind, payload);
  }

  // Loads the file (the absent value when there is none), lets `change` edit
  // the record, and saves it when `change` answers true — all under the
  // kind's write lock, so no other save of the kind falls between the load
  // and the save. Answers whether it saved; a failed load saves nothing.
  template <records::Readable T, class Change>
    requires records::Writable<T>
  static SvcResult<bool> update_file(const std::filesystem::path& folder, const OnDiskKind& kind,
                                     const T& absent, Change&& change) {
    return update_file(folder, kind, absent, std::forward<Change>(change), [](const T&) {});
  }

  // The same, and then `saved(record)` once the save is done, still under
  // the lock: a caller that reports what it saved does so in the order of
  // the saves. Nothing is reported when nothing was saved.
  template <records::Readable T, class Change, class Saved>
    requires records::Writable<T>
  static SvcResult<bool> update_file(const std::filesystem::path& folder, const OnDiskKind& kind,
                                     const T& absent, Change&& change, Saved&& saved) {
    const auto held = kind.write_lock().hold();
    auto record = read_file(folder, kind, absent);
    if (!record) return std::unexpected(std::move(record.error()));
    if (!std::forward<Change>(change)(*record)) return false;
    if (auto written = write_held(folder, kind, *record); !written) {
      return std::unexpected(std::move(written.error()));
    }
    std::forward<Saved>(saved)(std::as_const(*record));
    return true;
  }

 private:
  template <records::Readable T>
    requires records::Writable<T>
  static SvcResult<void> write_held(const std::filesystem::path& folder, const OnDiskKind& kind,
                                    const T& payload) {
    std::string text = envelope_text(kind.current_version, payload);
    // A record JSON cannot carry (a number that is not finite, written as
    // null) would leave a file its own reader refuses: refuse it here.
    if (!read_text(text, kind, payload)) return std::unexpected(on_disk::serialize_error(kind));
    return on_disk::write_text(folder, kind, text);
  }
};

}  // namespace qm
