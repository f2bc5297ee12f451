#include "backup/engine/upload_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/sha256.h"

namespace qm::backup_run {
namespace upload_record {
namespace upload_record_detail {

constexpr std::string_view kDigits = "0123456789abcdef";
// Ends every line: a line cut short and then ended by the next writer's
// "\n" lacks it.
constexpr std::string_view kEnd = ".";

std::string hex_of(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0xF]);
  }
  return out;
}

std::optional<unsigned> digit_of(char c) {
  const auto at = kDigits.find(c);
  if (at == std::string_view::npos) return std::nullopt;
  return static_cast<unsigned>(at);
}

// Lower-case hexadecimal only, as hex_of writes it.
std::optional<std::string> bytes_of_hex(std::string_view hex) {
  if (hex.empty() || hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const auto high = digit_of(hex[i]);
    const auto low = digit_of(hex[i + 1]);
    if (!high || !low) return std::nullopt;
    out.push_back(static_cast<char>((*high << 4) | *low));
  }
  return out;
}

std::optional<std::uint64_t> size_of(std::string_view text) {
  std::uint64_t size = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size);
  if (error != std::errc{} || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return size;
}

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    const auto space = line.find(' ');
    fields.push_back(line.substr(0, space));
    if (space == std::string_view::npos) return fields;
    line.remove_prefix(space + 1);
  }
}

// A line without its "\n"; none unless its four fields are well formed
// and the end mark follows them.
std::optional<AcknowledgedUpload> upload_of(std::string_view line) {
  const auto fields = fields_of(line);
  if (fields.size() != 5 || fields[4] != kEnd) return std::nullopt;
  const auto size = size_of(fields[0]);
  const auto digest = bytes_of_hex(fields[1]);
  auto stored_name = bytes_of_hex(fields[2]);
  auto key = bytes_of_hex(fields[3]);
  if (!size || !digest || digest->size() != 32 || !stored_name || !key) return std::nullopt;
  return AcknowledgedUpload{std::move(*key), std::move(*stored_name), *size,
                            std::string(fields[1])};
}

}  // namespace upload_record_detail

std::string line_of(const AcknowledgedUpload& upload) {
  using upload_record_detail::hex_of;
  return std::to_string(upload.size) + ' ' + upload.sha256 + ' ' + hex_of(upload.stored_name) +
         ' ' + hex_of(upload.key) + ' ' + std::string(upload_record_detail::kEnd) + '\n';
}

AcknowledgedUploads read_lines(std::string_view text) {
  AcknowledgedUploads uploads;
  for (;;) {
    const auto end = text.find('\n');
    // What follows the last "\n" is a line a crash cut short.
    if (end == std::string_view::npos) return uploads;
    if (auto upload = upload_record_detail::upload_of(text.substr(0, end))) {
      std::string key = upload->key;
      uploads.insert_or_assign(std::move(key), std::move(*upload));
    }
    text.remove_prefix(end + 1);
  }
}

}  // namespace upload_record

UploadRecord::UploadRecord(const std::filesystem::path& folder, std::string_view destination_id,
                           std::string_view notebook_id) {
  if (folder.empty()) return;
  // Each id is prefixed by its length: no two pairs of ids make one text.
  const std::string both = std::to_string(destination_id.size()) + ':' +
                           std::string(destination_id) + std::string(notebook_id);
  file_ = folder / (sha256_hex(both) + ".uploads");
}

AcknowledgedUploads UploadRecord::load() const {
  if (file_.empty()) return {};
  auto text = read_file(file_);
  if (!text) return {};
  return upload_record::read_lines(*text);
}

bool UploadRecord::open_for_append() {
  if (appending_) return true;
  std::error_code ignored;
  std::filesystem::create_directories(file_.parent_path(), ignored);
  UniqueFd fd(::open(file_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return false;
  // A line a crash cut short is ended first, so that the next one is whole.
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return false;
  if (st.st_size > 0) {
    char last = '\n';
    if (::pread(fd.get(), &last, 1, st.st_size - 1) != 1) return false;
    if (last != '\n' && !write_all(fd.get(), "\n")) return false;
  }
  appending_ = std::move(fd);
  return true;
}

void UploadRecord::add(const AcknowledgedUpload& upload) {
  if (file_.empty() || !open_for_append()) return;
  // One write for both, so that no other program's line comes between. A
  // piece that had ended after all leaves an empty line, which is skipped.
  const std::string line = (cut_ ? "\n" : "") + upload_record::line_of(upload);
  cut_ = !write_all(appending_.get(), line);
  if (cut_) return;
  (void)fsync_fd(appending_.get());
}

void UploadRecord::drop() {
  if (file_.empty()) return;
  appending_.reset();
  std::error_code ignored;
  std::filesystem::remove(file_, ignored);
}

}  // namespace qm::backup_run
