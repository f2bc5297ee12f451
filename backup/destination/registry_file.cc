// The registry's file: reading it tolerantly, writing it atomically.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "backup/destination/destination_registry.h"
#include "backup/objects/errors/destination.h"
#include "platform/durable_replace.h"
#include "platform/fs.h"
#include "platform/owned_temp.h"
#include "platform/text.h"
#include "records/json_text.h"
#include "svc-file/errors/settings.h"
#include "svc-file/on_disk.h"

namespace qm::destination {
namespace registry_file_detail {

namespace fs = std::filesystem;

// The first pass: the version alone, every other key left for later.
struct Header {
  std::uint32_t schema_version = 0;
  static constexpr auto kRecord = records::record<Header>(
      "DestinationRegistry", records::field("schema_version", &Header::schema_version));
};

// The second pass: the rows as JSON values, each key given twice in a row
// left once with its last value.
struct Envelope {
  std::vector<records::JsonNode> destinations;
  static constexpr auto kRecord = records::record<Envelope>(
      "Envelope", records::field("destinations", &Envelope::destinations));
};

// What every row holds beside its location.
struct RowHead {
  std::string id;
  std::string nickname;
  std::optional<std::string> cached_destination_id;
  static constexpr auto kRecord = records::record<RowHead>(
      "StoredEntry", records::field("id", &RowHead::id),
      records::field("nickname", &RowHead::nickname),
      records::optional("cached_destination_id", &RowHead::cached_destination_id));
};

// Older builds named a save's temporary file ".tmp" and six characters;
// this one names it for its writer (platform/owned_temp.h).
constexpr std::string_view kTempPrefix = ".tmp";
constexpr std::string_view kOwnTempPrefix = ".quillmark-tmp-registry-";
// How every registry text begins: a temporary file holding a beginning of
// it (or nothing) was left by a registry save.
constexpr std::string_view kTextStart = "{\n  \"schema_version\": 2,\n  \"destinations\": ";

OnDiskWriteLock& save_lock() {
  static OnDiskWriteLock lock;
  return lock;
}

SvcFileError unreadable(RegistryFault fault) { return svc_error::BackupRegistryUnreadable{fault}; }

SvcFileError settings_io(FixedText op, IoError source) {
  return svc_error::SettingsIo{op, std::move(source)};
}

// The same failure, naming the path it concerns.
IoError at_path(IoError error, const fs::path& path) {
  error.description += " at path " + debug_quote(path.native());
  return error;
}

// A failed save, named by its stage as the registry's errors name them; a
// failure to make or write the temporary file names the path it concerns.
SvcFileError save_error(const fs::path& folder, ReplaceFailure failure) {
  switch (failure.stage) {
    case ReplaceStage::open_folder:
    case ReplaceStage::create:
      return settings_io("create the registry temp file",
                         at_path(std::move(failure.error), folder));
    case ReplaceStage::write:
      return settings_io("write the registry",
                         at_path(std::move(failure.error), folder / failure.temp_name));
    case ReplaceStage::sync:
      return settings_io("flush the registry", std::move(failure.error));
    case ReplaceStage::rename:
    case ReplaceStage::sync_folder:
      break;
  }
  return settings_io("persist the registry", std::move(failure.error));
}

// A row of a file of `version`, or none when it cannot be read.
std::optional<StoredEntry> read_row(const records::JsonNode& row, std::uint32_t version) {
  if (!row.is_object()) return std::nullopt;
  auto head = records::read<RowHead>(row);
  if (!head) return std::nullopt;
  StoredEntry entry{
      std::move(head->id), std::move(head->nickname), {}, std::move(head->cached_destination_id)};
  if (version == 1) {
    auto store = records::read<ObjectStoreLocation>(row);
    if (!store) return std::nullopt;
    entry.location = std::move(*store);
  } else {
    auto location = records::read<StoredAddress>(row);
    if (!location) return std::nullopt;
    entry.location = std::move(*location);
  }
  return entry;
}

// A row whose texts hold a control character is not served: its texts would
// reach a request's head.
bool is_usable(const StoredEntry& entry) {
  return !trim_unicode_white_space(entry.id).empty() &&
         !trim_unicode_white_space(entry.nickname).empty() &&
         host_entry::is_usable(entry.location) &&
         !host_entry::control_character_refusal(entry.nickname, entry.location);
}

void write_row(records::JsonWriter& w, const StoredEntry& entry) {
  w.begin_object();
  w.key("id");
  w.string(entry.id);
  w.key("nickname");
  w.string(entry.nickname);
  std::visit(
      [&w](const auto& at) {
        using Kind = KindOf<decltype(at)>;
        w.key("kind");
        w.string(Kind::kStoredWord);
        Kind::write_row_fields(w, at);
      },
      entry.location);
  if (entry.cached_destination_id) {
    w.key("cached_destination_id");
    w.string(*entry.cached_destination_id);
  }
  w.end_object();
}

// A version-1 object-store row with the "kind" version 2 asks for, after
// its nickname (or first, when it has none).
records::JsonNode with_kind(const records::JsonNode& row) {
  std::vector<records::JsonMember> members = row.members();
  auto at = std::ranges::find(members, std::string_view("nickname"), &records::JsonMember::key);
  at = at == members.end() ? members.begin() : at + 1;
  members.insert(at, records::JsonMember{"kind", records::JsonNode::string(
                                                     std::string(ObjectStoreKind::kStoredWord))});
  return records::JsonNode::object(std::move(members));
}

// Removes the temporary files that registry saves killed midway left in
// `folder`: those named for a registry save of a process of this computer
// that has ended; and an older build's, ".tmp" and six letters or digits, a
// regular file, no save's lock on it, holding a beginning of a registry
// text. An empty one may be another writer's that has only just been made
// (a key-witness save), and another kind's holds other text: both are left
// alone.
void remove_stale_temp_files(const fs::path& folder) {
  if (UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) {
    owned_temp::sweep(dir.get(), kOwnTempPrefix);
  }
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(folder, ec)) {
    const std::string name = item.path().filename().native();
    if (!is_temp_file_name(name, kTempPrefix)) continue;
    UniqueFd fd(::open(item.path().c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat st{};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a save is writing it
    auto head = read_at_most(fd.get(), kTextStart.size());
    if (!head || head->empty() || !kTextStart.starts_with(*head)) continue;
    remove_quietly(item.path());
  }
}

}  // namespace registry_file_detail

// The file's reading and writing, with access to the registry's rows.
class RegistryFile {
 public:
  static SvcResult<DestinationRegistry> read_text(std::string_view text);
  static std::string text_of(const DestinationRegistry& registry);
  // Replaces the file at `path`; the caller holds the save lock.
  static SvcResult<void> write_held(const std::filesystem::path& path,
                                    const DestinationRegistry& registry);
};

SvcResult<DestinationRegistry> RegistryFile::read_text(std::string_view text) {
  using namespace registry_file_detail;
  DestinationRegistry registry;
  if (text.empty()) return registry;
  auto header = records::read_object_text<Header>(text);
  if (!header || header->schema_version == 0)
    return std::unexpected(unreadable(RegistryFault::Malformed));
  if (header->schema_version > DestinationRegistry::kSchemaVersion) {
    return std::unexpected(unreadable(RegistryFault::FutureSchema));
  }
  auto envelope = records::read_object_text<Envelope>(text);
  if (!envelope) return std::unexpected(unreadable(RegistryFault::Malformed));

  const std::uint32_t version = header->schema_version;
  for (records::JsonNode& row : envelope->destinations) {
    std::optional<StoredEntry> entry = read_row(row, version);
    const bool usable = entry && is_usable(*entry);
    if (usable && registry.destinations_.size() < DestinationRegistry::kCapacity) {
      registry.destinations_.push_back(std::move(*entry));
      continue;
    }
    registry.kept_.push_back(
        {registry.destinations_.size(), std::move(row), entry && version == 1});
  }
  return registry;
}

std::string RegistryFile::text_of(const DestinationRegistry& registry) {
  using namespace registry_file_detail;
  std::string out;
  records::JsonWriter w(out, records::Layout::pretty);
  w.begin_object();
  w.key("schema_version");
  w.integer(DestinationRegistry::kSchemaVersion);
  w.key("destinations");
  w.begin_array();
  auto kept = registry.kept_.begin();
  const auto write_kept_before = [&](std::size_t served) {
    for (; kept != registry.kept_.end() && kept->served_before <= served; ++kept) {
      records::write_json(w, kept->needs_kind ? with_kind(kept->value) : kept->value);
    }
  };
  for (std::size_t i = 0; i < registry.destinations_.size(); ++i) {
    write_kept_before(i);
    write_row(w, registry.destinations_[i]);
  }
  write_kept_before(registry.destinations_.size());
  w.end_array();
  w.end_object();
  return out;
}

SvcResult<void> RegistryFile::write_held(const std::filesystem::path& path,
                                         const DestinationRegistry& registry) {
  using namespace registry_file_detail;
  const std::string text = text_of(registry);
  const fs::path folder = path.parent_path();
  if (folder.empty()) {
    return std::unexpected(
        svc_error::SettingsMalformed{"the registry path has no parent directory"});
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec)
    return std::unexpected(
        settings_io("create the registry directory", IoError::from_errno(ec.value())));
  remove_stale_temp_files(folder);

  // The temporary file is locked while it is written: a save in progress,
  // which no other save's sweep removes.
  const DurableReplace how{.folder = folder,
                           .file_name = path.filename().native(),
                           .temp_names = [] { return owned_temp::name(kOwnTempPrefix); },
                           .mode = 0600,
                           .locked_while_written = true};
  auto replaced = durable_replace(how, text);
  if (!replaced) return std::unexpected(save_error(folder, std::move(replaced.error())));
  return {};
}

std::optional<std::filesystem::path> DestinationRegistry::file_path(
    const std::filesystem::path& app_data) {
  if (app_data.empty()) return std::nullopt;
  return app_data / kFolder / kFileName;
}

SvcResult<DestinationRegistry> DestinationRegistry::load(const std::filesystem::path& app_data) {
  const auto path = file_path(app_data);
  if (!path) return std::unexpected(registry_file_detail::unreadable(RegistryFault::Io));
  return read_file(*path);
}

SvcResult<DestinationRegistry> DestinationRegistry::read_file(const std::filesystem::path& path) {
  using namespace registry_file_detail;
  // Read as the settings files are: without waiting on a FIFO, a regular
  // file of at most 16 MiB only.
  const std::string name = path.filename().native();
  const OnDiskKind kind{
      name,       kSchemaVersion,        OnDiskFamily::settings, FolderLinks::followed,
      &save_lock, FileAccess::owner_only};
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  auto bytes = on_disk::read_bytes(folder, kind);
  if (!bytes) return std::unexpected(unreadable(RegistryFault::Io));
  if (!*bytes) return DestinationRegistry{};
  return RegistryFile::read_text(**bytes);
}

SvcResult<void> DestinationRegistry::save(const std::filesystem::path& app_data,
                                          const DestinationRegistry& registry) {
  const auto held = registry_file_detail::save_lock().hold();
  const auto path = file_path(app_data);
  if (!path) return std::unexpected(registry_file_detail::unreadable(RegistryFault::Io));
  // A file this build cannot read (damaged, or a newer version's) is never
  // replaced.
  if (auto current = read_file(*path); !current) return std::unexpected(std::move(current.error()));
  return RegistryFile::write_held(*path, registry);
}

SvcResult<bool> DestinationRegistry::edit_file(const std::filesystem::path& app_data,
                                               const Change& change) {
  const auto held = registry_file_detail::save_lock().hold();
  auto registry = load(app_data);
  if (!registry) return std::unexpected(std::move(registry.error()));
  if (!change(*registry)) return false;
  if (auto written = RegistryFile::write_held(*file_path(app_data), *registry); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return true;
}

}  // namespace qm::destination
