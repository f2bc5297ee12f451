#include "svc-file/bundle_manifest.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include "platform/app_version.h"
#include "platform/durable_replace.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "platform/uuid.h"
#include "platform/work_folder.h"
#include "records/json_text.h"
#include "svc-file/errors/notebook.h"
#include "svc-file/semver.h"

namespace qm::bundle {
namespace bundle_manifest_detail {

using svc_error::NotebookFormatInvalid;
using svc_error::NotebookFormatTooNew;
using svc_error::NotebookIo;

SvcFileError malformed(std::string_view why) {
  return NotebookFormatInvalid{"malformed_manifest: " + std::string(why)};
}

// The bytes of `root/format.json`, taken from what the open descriptor is:
// a FIFO or device swapped in after any check of the name must not block or
// feed the read, and a manifest of gigabytes must not be read at all.
SvcResult<std::string> read_manifest_bytes(const std::filesystem::path& root) {
  const std::filesystem::path path = root / kManifestFileName;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::unexpected(NotebookIo{"read_manifest", IoError::last()});
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(NotebookIo{"read_manifest", IoError::last()});
  }
  const std::string too_large = "larger than " + std::to_string(kMaxManifestBytes) + " bytes";
  if (!S_ISREG(st.st_mode)) return std::unexpected(malformed("not a regular file"));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxManifestBytes) {
    return std::unexpected(malformed(too_large));
  }
  // One byte past the limit tells a file that grew since the fstat.
  auto bytes = read_at_most(fd.get(), kMaxManifestBytes + 1);
  if (!bytes) return std::unexpected(NotebookIo{"read_manifest", std::move(bytes.error())});
  if (bytes->size() > kMaxManifestBytes) return std::unexpected(malformed(too_large));
  return std::move(*bytes);
}

// The stage of a manifest's write, as its errors name it.
FixedText stage_word(ReplaceStage stage) {
  switch (stage) {
    case ReplaceStage::open_folder:
    case ReplaceStage::create:
      return "tempfile_in_root";
    case ReplaceStage::write:
      return "write_manifest";
    case ReplaceStage::sync:
      return "fsync_manifest";
    case ReplaceStage::rename:
    case ReplaceStage::sync_folder:
      break;
  }
  return "persist_manifest";
}

}  // namespace bundle_manifest_detail

FormatManifest new_manifest(std::uint32_t schema_version, const Clock& clock) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(clock.now_utc().time_since_epoch()).count();
  return FormatManifest{
      .format = std::string(kFormatDiscriminator),
      .format_version = "0." + std::to_string(schema_version) + ".0",
      .notebook_id = new_uuid_v7(),
      .created_at = static_cast<std::int64_t>(secs),
      .created_by = std::string(kCreatedByPrefix) + std::string(kAppVersion),
  };
}

SvcResult<FormatManifest> read_manifest(const std::filesystem::path& root) {
  using namespace bundle_manifest_detail;
  auto bytes = read_manifest_bytes(root);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto manifest = parse_manifest(*bytes);
  if (!manifest) return std::unexpected(malformed(manifest.error()));
  return std::move(*manifest);
}

std::expected<FormatManifest, std::string> parse_manifest(std::string_view bytes) {
  auto manifest = records::read_text<FormatManifest>(bytes);
  if (!manifest) return std::unexpected(manifest.error().to_string());
  return std::move(*manifest);
}

SvcResult<void> check_format(const FormatManifest& manifest) {
  using namespace bundle_manifest_detail;
  if (manifest.format != kFormatDiscriminator) {
    return std::unexpected(NotebookFormatInvalid{"wrong_format_discriminator"});
  }
  const auto version = parse_semver(manifest.format_version);
  if (!version) return std::unexpected(NotebookFormatInvalid{"unparseable_format_version"});
  if (version->major > kSupportedFormatMajor) {
    const std::string major = std::to_string(kSupportedFormatMajor);
    return std::unexpected(
        NotebookFormatTooNew{manifest.format_version, "0.x.y or " + major + ".x.y"});
  }
  return {};
}

bool manifest_present(const std::filesystem::path& root) {
  std::error_code ec;
  return std::filesystem::is_regular_file(
      std::filesystem::symlink_status(root / kManifestFileName, ec));
}

bool is_manifest_temporary(std::string_view name) {
  if (!name.starts_with(kManifestTempPrefix)) return false;
  const std::string_view tail = name.substr(kManifestTempPrefix.size());
  return tail.size() == 6 && std::all_of(tail.begin(), tail.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
         });
}

SvcResult<FormatManifest> read_checked_manifest(const std::filesystem::path& root) {
  using namespace bundle_manifest_detail;
  if (!manifest_present(root)) return std::unexpected(NotebookFormatInvalid{"missing_manifest"});
  auto manifest = read_manifest(root);
  if (!manifest) return manifest;
  if (auto r = check_format(*manifest); !r) return std::unexpected(std::move(r.error()));
  return manifest;
}

std::expected<std::string, std::string> serialize_manifest(const FormatManifest& manifest) {
  // The writer would put U+FFFD in place of ill-formed bytes; the manifest on
  // disk must hold exactly the identity the caller keeps, so refuse instead.
  const std::pair<std::string_view, const std::string*> texts[] = {
      {"format", &manifest.format},
      {"format_version", &manifest.format_version},
      {"notebook_id", &manifest.notebook_id},
      {"created_by", &manifest.created_by},
  };
  for (const auto& [name, text] : texts) {
    if (!is_valid_utf8(*text)) {
      return std::unexpected("invalid UTF-8 in field `" + std::string(name) + "`");
    }
  }
  return records::to_text(manifest, records::Layout::pretty);
}

SvcResult<void> write_manifest(const std::filesystem::path& root, const FormatManifest& manifest) {
  using namespace bundle_manifest_detail;
  auto bytes = serialize_manifest(manifest);
  if (!bytes) {
    return std::unexpected(NotebookIo{"serialize_manifest", IoError::other(bytes.error())});
  }
  // A manifest is written once, when its notebook is made: one already
  // there is never replaced.
  const DurableReplace how{.folder = root,
                           .file_name = std::string(kManifestFileName),
                           .temp_names = [] { return random_name_after(kManifestTempPrefix); },
                           .mode = 0644,
                           .when_present = WhenPresent::keep};
  auto written = durable_replace(how, *bytes);
  if (!written) {
    ReplaceFailure& failure = written.error();
    return std::unexpected(NotebookIo{stage_word(failure.stage), std::move(failure.error)});
  }
  return {};
}

}  // namespace qm::bundle
