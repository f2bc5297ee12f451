// Opening and reading the files a run uploads: each is opened without
// following a final link and without waiting (a FIFO swapped in since the
// walk must not hang the run), and refused unless it is a regular file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "backup/engine/upload.h"
#include "backup/objects/errors/backup.h"
#include "platform/sha256.h"
#include "svc-file/bundle_manifest.h"

namespace qm::backup_run {
namespace upload_files_detail {

// Which step of opening a file failed, and how.
struct OpenFailure {
  bool sizing = false;  // the open succeeded, reading its attributes did not
  IoError error;
};

// The type and the size come from the descriptor, not from the path, so they describe the very
// file that will be read even when the path is replaced meanwhile.
std::expected<OpenedFile, OpenFailure> open_regular(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected(OpenFailure{false, IoError::last()});
  struct stat st{};
  // Flagged as a sizing failure, so that open_for_upload words it with its size reason; a failed
  // open and a wrong file type both go under the open reason.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(OpenFailure{true, IoError::last()});
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(OpenFailure{false, IoError::other("not a regular file")});
  }
  return OpenedFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

// The whole of format.json, or why it cannot be read.
IoResult<std::string> format_bytes(const std::filesystem::path& root) {
  auto file = open_regular(root / bundle::kManifestFileName);
  if (!file) return std::unexpected(std::move(file.error().error));
  // One byte over the limit is asked for: that tells a file exactly at the limit, which passes,
  // from a longer one, which is refused, without reading the rest.
  auto bytes = read_at_most(file->fd.get(), bundle::kMaxManifestBytes + 1);
  if (!bytes) return bytes;
  if (bytes->size() > bundle::kMaxManifestBytes) {
    return std::unexpected(
        IoError::other(svc_error::concat("larger than ", bundle::kMaxManifestBytes, " bytes")));
  }
  return bytes;
}

constexpr std::string_view kFormatUnread = "could not read the notebook's format manifest: ";

}  // namespace upload_files_detail

IoResult<std::size_t> OpenedFileReader::read(std::span<std::uint8_t> buffer) {
  // A read that a signal interrupts before it moved a byte is tried again; other errors go to the
  // caller. The count may be less than the buffer holds, and 0 means the end of the file.
  for (;;) {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(IoError::last());
    return static_cast<std::size_t>(n);
  }
}

SvcResult<OpenedFile> open_for_upload(const std::filesystem::path& path,
                                      std::string_view open_reason, std::string_view size_reason) {
  auto file = upload_files_detail::open_regular(path);
  if (!file) {
    const auto& failure = file.error();
    return std::unexpected(svc_error::BackupIo{
        "write",
        svc_error::concat(failure.sizing ? size_reason : open_reason, failure.error.display())});
  }
  return std::move(*file);
}

SvcResult<std::string> read_format_manifest(const std::filesystem::path& root) {
  using namespace upload_files_detail;
  auto bytes = format_bytes(root);
  if (!bytes) {
    return std::unexpected(
        svc_error::BackupIo{"write", svc_error::concat(kFormatUnread, bytes.error().display())});
  }
  return std::move(*bytes);
}

// format.json is counted as written from the start, so its entry is the first and a plan with no
// entries still gives 1 object.
UploadTally::UploadTally(std::string_view format_json) {
  result_.entries.push_back({"format.json", format_json.size(), sha256_hex(format_json)});
  result_.bytes_written = format_json.size();
  result_.objects_written = 1;
}

// The entry is recorded so that the result names the file, but the byte and object counts stay as
// they are, as nothing was sent.
void UploadTally::add_present(const UploadPlanEntry::Present& present) {
  result_.entries.push_back({present.key, present.size, present.sha256});
}

// The size and checksum recorded are those of the bytes hashed, not those the plan saw. The counts
// stop at their largest value instead of wrapping round.
void UploadTally::add_written(std::string key, HashedBytes hashed) {
  result_.entries.push_back({std::move(key), hashed.total, std::move(hashed.sha256_hex)});
  result_.bytes_written = saturating_add(result_.bytes_written, hashed.total);
  result_.objects_written = saturating_add(result_.objects_written, 1);
}

}  // namespace qm::backup_run

namespace qm::snapshot {

// Reads the file as read_format_manifest does, but reports failures under the step "plan" and
// hands on only the notebook's id.
SvcResult<std::string> read_file_plan(const std::filesystem::path& root) {
  using namespace backup_run::upload_files_detail;
  auto bytes = format_bytes(root);
  if (!bytes) {
    return std::unexpected(
        svc_error::BackupIo{"plan", svc_error::concat(kFormatUnread, bytes.error().display())});
  }
  auto manifest = bundle::parse_manifest(*bytes);
  if (!manifest) {
    return std::unexpected(svc_error::BackupIo{
        "plan",
        svc_error::concat("the notebook's format manifest is unreadable: ", manifest.error())});
  }
  return std::move(manifest->notebook_id);
}

}  // namespace qm::snapshot
