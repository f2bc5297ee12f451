// Verifying a sidecar of unknown origin. libarchive reads it, allowed only
// the gzip filter and the tar formats, so no other archive format is ever
// parsed from a sidecar; members are read into memory and never extracted.
// What the file claims is believed only as far as the checks below allow:
// the tar stream is cut off at a fixed size, link and special entries are
// refused before their bytes are read, and the JSON members go through the
// strict record reader (repeated keys, trailing characters and deep nesting
// refused).
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "records/json_text.h"
#include "svc-file/errors/archive.h"
#include "svc-file/node_archive.h"

namespace qm::node_archive {
namespace {

using svc_error::ArchiveCorrupt;
using svc_error::concat;

constexpr std::size_t kDataChunk = 64 * 1024;

std::unexpected<SvcFileError> corrupt(std::string reason) {
  return std::unexpected<SvcFileError>(ArchiveCorrupt{std::move(reason)});
}

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using Archive = std::unique_ptr<archive, ArchiveFree>;

// The source as libarchive pulls it: one buffer, refilled on each call. A
// failure of the source is kept, since a filter may word it over ("truncated
// gzip input").
struct SourceReader {
  ByteSource& source;
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kReadBuffer);
  std::optional<IoError> failure;

  static la_ssize_t read(archive* a, void* self, const void** out) {
    auto& reader = *static_cast<SourceReader*>(self);
    auto n = reader.source.read(reader.buffer);
    if (!n) {
      const IoError& error = n.error();
      archive_set_error(a, error.code != 0 ? error.code : EIO, "%s", error.description.c_str());
      reader.failure = std::move(n.error());
      return -1;
    }
    *out = reader.buffer.data();
    return static_cast<la_ssize_t>(*n);
  }
};

// Why the last call failed: the source's own failure, else libarchive's word.
std::string message_of(archive* a, const SourceReader& reader) {
  if (reader.failure) return reader.failure->display();
  const char* message = archive_error_string(a);
  return message != nullptr ? message : "unknown error";
}

// A tar stream inside exactly one gzip layer, ready for its first header.
SvcResult<Archive> open_tar(SourceReader& reader) {
  Archive a(archive_read_new());
  if (!a) return corrupt("tar_entry: out of memory");
  // ARCHIVE_WARN here would mean an outside gzip program: never run one.
  if (archive_read_support_filter_gzip(a.get()) != ARCHIVE_OK ||
      archive_read_support_format_tar(a.get()) != ARCHIVE_OK) {
    return corrupt(concat("tar_entry: ", message_of(a.get(), reader)));
  }
  if (archive_read_open(a.get(), &reader, nullptr, &SourceReader::read, nullptr) != ARCHIVE_OK) {
    return corrupt(concat("tar_entry: ", message_of(a.get(), reader)));
  }
  // The filters found, outermost last: gzip, then the raw input. A bare tar
  // stream has no gzip; gzip inside gzip has two.
  if (archive_filter_count(a.get()) != 2 || archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) {
    return corrupt("tar_entry: not a gzip stream");
  }
  return a;
}

// A regular file with bytes of its own: a hard link (which a reader may
// present as a regular file), a symbolic link and a sparse file are not.
bool is_plain_file(archive_entry* entry) {
  return archive_entry_filetype(entry) == AE_IFREG && archive_entry_hardlink(entry) == nullptr &&
         archive_entry_symlink(entry) == nullptr && archive_entry_sparse_count(entry) == 0;
}

std::unexpected<SvcFileError> too_large(std::uint64_t max_tar_bytes) {
  return corrupt(concat("tar_read: the tar stream is larger than ", max_tar_bytes, " bytes"));
}

// The current entry's bytes. The tar stream read so far and the entry's
// declared size must stay within the limit before a byte is taken, and the
// bytes taken within it while they come.
SvcResult<std::string> read_data(archive* a, const SourceReader& reader, archive_entry* entry,
                                 std::uint64_t max_tar_bytes) {
  const la_int64_t declared = archive_entry_size(entry);
  const la_int64_t start = archive_filter_bytes(a, 0);  // the tar stream's bytes read so far
  if (declared < 0 || start < 0) return corrupt("tar_read: the entry's size is unknown");
  const auto at = static_cast<std::uint64_t>(start);
  if (at > max_tar_bytes || static_cast<std::uint64_t>(declared) > max_tar_bytes - at) {
    return too_large(max_tar_bytes);
  }
  // Room for what the entry declares (within the limit, checked above), so
  // that a large member is never copied while it grows; pages are only
  // taken as bytes arrive.
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(declared));
  std::vector<char> chunk(kDataChunk);
  while (true) {
    const la_ssize_t n = archive_read_data(a, chunk.data(), chunk.size());
    if (n < 0) return corrupt(concat("tar_read: ", message_of(a, reader)));
    if (n == 0) return bytes;
    if (static_cast<std::uint64_t>(n) > max_tar_bytes - at - bytes.size()) {
      return too_large(max_tar_bytes);
    }
    bytes.append(chunk.data(), static_cast<std::size_t>(n));
  }
}

// Members by path text; a later member of a path replaces an earlier one.
using Members = std::map<std::string, std::string, std::less<>>;

SvcResult<Members> read_members(ByteSource& source, std::uint64_t max_tar_bytes) {
  SourceReader reader{source, std::vector<std::uint8_t>(kReadBuffer), std::nullopt};
  auto a = open_tar(reader);
  if (!a) return std::unexpected(std::move(a.error()));
  Members members;
  while (true) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a->get(), &entry);
    if (r == ARCHIVE_EOF) return members;
    // A warning (a name not convertible to the locale) still gives the entry.
    if (r < ARCHIVE_WARN) return corrupt(concat("tar_entry: ", message_of(a->get(), reader)));
    if (!is_plain_file(entry)) return corrupt("unsafe_entry_type");
    const char* path = archive_entry_pathname(entry);
    if (path == nullptr) return corrupt("tar_path: the entry has no path");
    if (!is_safe_entry_path(path)) return corrupt("unsafe_entry_path");
    auto bytes = read_data(a->get(), reader, entry, max_tar_bytes);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    members.insert_or_assign(path, std::move(*bytes));
  }
}

SvcResult<Manifest> parse_manifest(const Members& members) {
  const auto found = members.find(kManifestMember);
  if (found == members.end()) return corrupt("manifest_missing");
  auto manifest = records::read_text<Manifest>(found->second);
  if (!manifest) return corrupt(concat("manifest_parse: ", manifest.error().to_string()));
  if (manifest->format_version > kFormatVersion) {
    return std::unexpected(svc_error::ArchiveFormatTooNew{manifest->format_version, kFormatVersion});
  }
  return std::move(*manifest);
}

// Each entry's member is there, of its size and digest (the size first: a
// digest is only computed for bytes of the right length).
SvcResult<void> check_entries(const Manifest& manifest, const Members& members) {
  for (const ManifestEntry& entry : manifest.entries) {
    const auto found = members.find(entry.path);
    if (found == members.end()) return corrupt(concat("entry_missing:", entry.path));
    if (found->second.size() != entry.size) return corrupt(concat("size_mismatch:", entry.path));
    if (sha256_hex(found->second) != entry.sha256) {
      return corrupt(concat("sha256_mismatch:", entry.path));
    }
  }
  return {};
}

// The lines of "nodes.jsonl", split at LF; empty lines are skipped but
// counted, so an index names the line as an editor shows it, less one.
SvcResult<std::vector<ArchivedNode>> parse_nodes(std::string_view text) {
  std::vector<ArchivedNode> nodes;
  for (std::size_t index = 0;; ++index) {
    const std::size_t lf = text.find('\n');
    const std::string_view line = text.substr(0, lf);
    if (!line.empty()) {
      auto node = records::read_text<ArchivedNode>(line);
      if (!node) return corrupt(concat("nodes_parse@", index, ": ", node.error().to_string()));
      nodes.push_back(std::move(*node));
    }
    if (lf == std::string_view::npos) return nodes;
    text.remove_prefix(lf + 1);
  }
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_drive(std::string_view path) {
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  return path.size() >= 2 && letter(path[0]) && path[1] == ':';
}

}  // namespace

bool is_safe_entry_path(std::string_view path) {
  if (path.empty() || is_separator(path.front()) || is_drive(path)) return false;
  while (true) {
    const auto end = std::ranges::find_if(path, is_separator);
    if (std::string_view(path.begin(), end) == "..") return false;
    if (end == path.end()) return true;
    path = std::string_view(end + 1, path.end());
  }
}

SvcResult<std::vector<ArchivedNode>> verify_sidecar(ByteSource& source,
                                                    std::uint64_t max_tar_bytes) {
  auto members = read_members(source, max_tar_bytes);
  if (!members) return std::unexpected(std::move(members.error()));
  auto manifest = parse_manifest(*members);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  if (auto r = check_entries(*manifest, *members); !r) return std::unexpected(std::move(r.error()));
  const auto nodes = members->find(kNodesMember);
  if (nodes == members->end()) return corrupt("nodes_missing");
  return parse_nodes(nodes->second);
}

}  // namespace qm::node_archive
