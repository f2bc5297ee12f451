#include "backup/destination/folder_replica.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include "backup/objects/destination_marker.h"
#include "backup/objects/errors/destination.h"
#include "backup/objects/object_key.h"
#include "backup/transport/folder_files.h"
#include "platform/fs.h"
#include "platform/uuid.h"
#include "svc-file/app_settings.h"

namespace qm::destination {
namespace folder_replica_detail {

namespace fs = std::filesystem;
using svc_error::DestinationUnavailable;

SvcFileError unavailable(std::string_view step, std::string_view why) {
  return DestinationUnavailable{svc_error::concat(step, ": ", why)};
}

// The same for a failed file step, its kind kept.
SvcFileError unavailable(std::string_view step, const IoError& error) {
  return DestinationUnavailable{svc_error::concat(step, ": ", filesystem::io_failure(error)),
                                error.kind()};
}

constexpr std::string_view kCreateStep = "create the replica folder";
constexpr std::string_view kReadMarkerStep = "read the destination marker";

// Whether nothing at all is at `folder` (a dangling link counts as
// something: creating through it is the create step's to refuse).
bool nothing_at(const fs::path& folder) {
  struct stat st{};
  return ::lstat(folder.c_str(), &st) != 0 && errno == ENOENT;
}

SvcResult<void> create_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(unavailable(kCreateStep, IoError::from_errno(ec.value())));
  return {};
}

// The marker's bytes, or none when there is no marker. The file is opened
// without following a link and without waiting (a FIFO there must not hang
// the opening), and read only when it is a regular file of at most
// kMaxMarkerBytes; one byte more tells a file that grew after the fstat.
SvcResult<std::optional<std::string>> read_marker(const fs::path& folder) {
  const auto read_failure = [](const IoError& error) {
    return unavailable(kReadMarkerStep, error);
  };
  auto root = filesystem::open_root(folder);
  if (!root) return std::unexpected(read_failure(root.error()));
  const std::string name(DestinationMarker::kObjectKey);
  UniqueFd fd(::openat(root->get(), name.c_str(),
                       O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!fd && errno == ENOENT) return std::nullopt;
  if (!fd) return std::unexpected(read_failure(IoError::last()));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(read_failure(IoError::last()));
  if (S_ISDIR(st.st_mode)) return std::unexpected(read_failure(IoError::from_errno(EISDIR)));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(unavailable(kReadMarkerStep, "not a regular file"));
  auto bytes = read_at_most(fd.get(), kMaxMarkerBytes + 1);
  if (!bytes) return std::unexpected(read_failure(bytes.error()));
  if (bytes->size() > kMaxMarkerBytes) {
    return std::unexpected(svc_error::DestinationMarkerMalformed{
        svc_error::concat("the marker is larger than ", kMaxMarkerBytes, " bytes")});
  }
  return std::optional<std::string>(std::move(*bytes));
}

// A new identity for the folder: a fresh time-ordered id, its marker
// written through the transport that will carry it.
SvcResult<FolderTransport> give_identity(const fs::path& folder) {
  FolderTransport transport(folder, new_uuid_v7());
  auto marker = DestinationMarker::to_json(transport.destination_id());
  if (!marker) return std::unexpected(std::move(marker.error()));
  const auto key = ObjectKey::parse(std::string(DestinationMarker::kObjectKey)).value();
  auto written = transport.put(
      key, std::span(reinterpret_cast<const std::uint8_t*>(marker->data()), marker->size()));
  if (!written) return std::unexpected(std::move(written.error()));
  return transport;
}

SvcResult<FolderTransport> identified_transport(const fs::path& folder) {
  auto stored = read_marker(folder);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return give_identity(folder);
  auto id = DestinationMarker::parse(**stored);
  if (!id) return std::unexpected(std::move(id.error()));
  return FolderTransport(folder, std::move(*id));
}

}  // namespace folder_replica_detail

FolderHistory folder_history(const std::filesystem::path& app_data, std::string_view path) {
  auto settings = AppSettings::load(app_data);
  if (!settings || settings->backup_destination_path != path || !settings->backup_destination_id) {
    return FolderHistory::New;
  }
  const std::string& id = *settings->backup_destination_id;
  for (const BackupHistoryEntry& entry : settings->backup_history) {
    if (entry.destination_id == id) return FolderHistory::BackedUpBefore;
  }
  return FolderHistory::New;
}

std::string missing_known_folder_text(std::string_view path) {
  return svc_error::concat("the backup folder \"", path,
                           "\" is missing, though this computer has backed up to it before; "
                           "is its drive connected?");
}

SvcResult<FolderTransport> open_folder_replica(std::string_view path, FolderHistory history) {
  using namespace folder_replica_detail;
  const fs::path folder(path);
  if (!folder.is_absolute())
    return std::unexpected(unavailable(kCreateStep, "the path is not absolute"));
  if (auto outside = filesystem::ensure_outside_notebook(folder); !outside) {
    return std::unexpected(std::move(outside.error()));
  }
  if (history == FolderHistory::BackedUpBefore && nothing_at(folder)) {
    return std::unexpected(DestinationUnavailable{missing_known_folder_text(path)});
  }
  if (auto made = create_folder(folder); !made) return std::unexpected(std::move(made.error()));
  auto transport = identified_transport(folder);
  if (!transport) return transport;
  if (auto reserve = transport->ensure_reserve(); !reserve) {
    return std::unexpected(std::move(reserve.error()));
  }
  return transport;
}

}  // namespace qm::destination
