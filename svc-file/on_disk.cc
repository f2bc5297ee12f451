#include "svc-file/on_disk.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "platform/durable_replace.h"
#include "platform/fs.h"
#include "platform/owned_temp.h"
#include "records/json_text.h"
#include "svc-file/errors/catalog.h"
#include "svc-file/errors/settings.h"

namespace qm::on_disk {
namespace on_disk_detail {

namespace fs = std::filesystem;

// The beginning of a save's temporary file; then its writer
// (platform/owned_temp.h) and six random characters.
constexpr std::string_view kTempPrefix = ".quillmark-tmp-save-";

// --- the errors of the kind's family ----------------------------------------

SvcFileError io_error(const OnDiskKind& kind, FixedText op, IoError source) {
  if (kind.family == OnDiskFamily::catalog) return svc_error::CatalogIo{op, std::move(source)};
  return svc_error::SettingsIo{op, std::move(source)};
}

SvcFileError malformed(const OnDiskKind& kind, std::string reason) {
  if (kind.family == OnDiskFamily::catalog) return svc_error::CatalogMalformed{std::move(reason)};
  return svc_error::SettingsMalformed{std::move(reason)};
}

SvcFileError future_schema(const OnDiskKind& kind, std::uint32_t observed) {
  if (kind.family == OnDiskFamily::catalog) {
    return svc_error::CatalogFutureSchema{observed, kind.current_version};
  }
  return svc_error::SettingsFutureSchema{observed, kind.current_version};
}

// The stage of a save, as its errors name it.
FixedText stage_word(ReplaceStage stage) {
  switch (stage) {
    case ReplaceStage::open_folder:
    case ReplaceStage::create:
      return "tempfile";
    case ReplaceStage::write:
      return "write_tmp";
    case ReplaceStage::sync:
      return "fsync_tmp";
    case ReplaceStage::rename:
    case ReplaceStage::sync_folder:
      break;
  }
  return "persist";
}

// --- the file system --------------------------------------------------------

int link_flag(const OnDiskKind& kind) {
  return kind.folder_links == FolderLinks::refused ? O_NOFOLLOW : 0;
}

bool is_link(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The folder, opened as a folder; a link there only where the kind allows
// it (ELOOP otherwise: the system says ENOTDIR for a refused link to a
// folder, which would send the user looking for a file).
IoResult<UniqueFd> open_folder(const fs::path& folder, const OnDiskKind& kind) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | link_flag(kind)));
  if (fd) return fd;
  IoError error = IoError::last();
  if (kind.folder_links == FolderLinks::refused && error.code == ENOTDIR && is_link(folder)) {
    return std::unexpected(IoError::from_errno(ELOOP));
  }
  return std::unexpected(std::move(error));
}

// Creates the folder, then opens it as above: a file or a refused link in
// its place fails here, before anything is written. Missing parents are made
// too, except inside a notebook, whose folder is never made by a save.
IoResult<UniqueFd> create_folder(const fs::path& folder, const OnDiskKind& kind) {
  if (kind.folder_links == FolderLinks::refused) {
    if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
      return std::unexpected(IoError::last());
    }
  } else {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  }
  return open_folder(folder, kind);
}

// The kind's file in the folder, opened without waiting (a FIFO would block
// an ordinary open until a writer came), and only when it is a regular file
// no larger than kMaxFileBytes.
IoResult<UniqueFd> open_regular_file(const UniqueFd& folder, const OnDiskKind& kind) {
  const std::string name(kind.file_name);
  UniqueFd fd(::openat(folder.get(), name.c_str(),
                       O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | link_flag(kind)));
  if (!fd) return std::unexpected(IoError::last());
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::last());
  if (S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::other("not a regular file"));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) {
    return std::unexpected(IoError::from_errno(EFBIG));
  }
  return fd;
}

// The whole file, or nothing when it (or its folder) does not exist.
IoResult<std::optional<std::string>> read_whole_file(const fs::path& folder,
                                                     const OnDiskKind& kind) {
  auto dir = open_folder(folder, kind);
  if (!dir && dir.error().code == ENOENT) return std::nullopt;
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto file = open_regular_file(*dir, kind);
  if (!file && file.error().code == ENOENT) return std::nullopt;
  if (!file) return std::unexpected(std::move(file.error()));
  // One byte more than allowed tells a file that grew after it was measured.
  auto bytes = read_at_most(file->get(), kMaxFileBytes + 1);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (bytes->size() > kMaxFileBytes) return std::unexpected(IoError::from_errno(EFBIG));
  return std::move(*bytes);
}

}  // namespace on_disk_detail

SvcResult<std::optional<std::string>> read_bytes(const std::filesystem::path& folder,
                                                 const OnDiskKind& kind) {
  using namespace on_disk_detail;
  auto bytes = read_whole_file(folder, kind);
  if (!bytes) return std::unexpected(io_error(kind, "read", std::move(bytes.error())));
  return std::move(*bytes);
}

SvcResult<records::JsonNode> open_envelope(std::string_view text, const OnDiskKind& kind) {
  using namespace on_disk_detail;
  records::ParsedPrefix parsed = records::parse_json_prefix(text);
  auto envelope = records::read_parsed<Envelope>(text, parsed);
  if (!envelope) {
    return std::unexpected(malformed(kind, "envelope parse: " + envelope.error().to_string()));
  }
  if (envelope->schema_version == 0) {
    return std::unexpected(malformed(kind, "schema_version 0 is not a valid version"));
  }
  // A newer file is left alone whatever its payload holds.
  if (envelope->schema_version > kind.current_version) {
    return std::unexpected(future_schema(kind, envelope->schema_version));
  }
  // The payload is a value inside `parsed`, which is this function's own:
  // it is moved out rather than copied. A key repeated in it keeps its last
  // value, as the payload's reader expects.
  records::JsonNode payload = std::move(const_cast<records::JsonNode&>(*envelope->payload.node));
  payload.merge_repeated_keys();
  return payload;
}

SvcFileError payload_error(std::string_view text, const OnDiskKind& kind,
                           records::ReadError error) {
  using namespace on_disk_detail;
  const records::TextError located = records::error_at(text, std::move(error.reason), error.offset);
  return malformed(kind, "payload parse: " + located.to_string());
}

SvcFileError serialize_error(const OnDiskKind& kind) {
  using namespace on_disk_detail;
  return io_error(kind, "serialize", IoError::other("the record does not read back as written"));
}

SvcResult<void> write_text(const std::filesystem::path& folder, const OnDiskKind& kind,
                           std::string_view text) {
  using namespace on_disk_detail;
  auto dir = create_folder(folder, kind);
  if (!dir) return std::unexpected(io_error(kind, "create_dir", std::move(dir.error())));

  // What saves killed midway left (the catalog's copy lists page names).
  owned_temp::sweep(dir->get(), kTempPrefix);
  // An owner-only file is its owner's alone whatever the umask, from
  // before a byte is written, so that no reader ever finds the text in a
  // file others may read.
  const bool owner_only = kind.access == FileAccess::owner_only;
  const DurableReplace how{.folder = folder,
                           .file_name = std::string(kind.file_name),
                           .temp_names = [] { return owned_temp::name(kTempPrefix); },
                           .mode = owner_only ? 0600u : 0644u,
                           .mode_rule = owner_only ? ModeRule::exact : ModeRule::less_umask};
  auto replaced = durable_replace_at(dir->get(), how, text);
  if (!replaced) {
    ReplaceFailure& failure = replaced.error();
    return std::unexpected(io_error(kind, stage_word(failure.stage), std::move(failure.error)));
  }
  return {};
}

}  // namespace qm::on_disk
