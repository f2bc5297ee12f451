// Verifying a sidecar of unknown origin. libarchive reads it, allowed only
// the gzip filter and the tar formats, so no other archive format is ever
// parsed from a sidecar; nothing is extracted. No member is held whole but
// the manifest, under a cap the writer never reaches: "nodes.jsonl" is
// digested and parsed a line at a time as it is inflated, another member that
// the manifest names is digested, and the rest are skipped unread, so members
// of any size cost no memory.
// What the file claims is believed only as far as the checks below allow:
// the tar stream is cut off at a fixed size, the manifest is refused by its
// declared size before its bytes are read, link and special entries are
// refused, and the JSON goes through the strict record reader (repeated
// keys, trailing characters and deep nesting refused).
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "platform/hex.h"
#include "platform/sha256.h"
#include "records/json_text.h"
#include "svc-file/errors/archive.h"
#include "svc-file/node_archive.h"
#include "svc-file/node_archive_lines.h"

namespace qm::node_archive {
namespace node_archive_verify_detail {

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
  if (archive_filter_count(a.get()) != 2 ||
      archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) {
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

// What is taken of a member: the manifest's bytes, the records of
// "nodes.jsonl", only the size and digest (another member the manifest
// names), or nothing.
enum class Take : std::uint8_t { manifest, nodes, digest, nothing };

// A member taken: its size and SHA-256.
struct Member {
  std::uint64_t size = 0;
  Sha256Digest sha256{};
};

// Members by path text; a later member of a path replaces an earlier one.
using Members = std::map<std::string, Member, std::less<>>;

// What the tar stream gave: the members taken, the bytes of the last
// manifest and the first fault of the last "nodes.jsonl".
struct Taken {
  Members members;
  std::string manifest;
  std::optional<std::string> nodes_failure;
};

// The current entry's declared size, refused when the tar stream read so far
// and the entry would pass `max_tar_bytes`, or the entry would pass `cap`.
SvcResult<std::uint64_t> declared_size(archive* a, archive_entry* entry, std::string_view path,
                                       std::optional<std::uint64_t> cap,
                                       std::uint64_t max_tar_bytes) {
  const la_int64_t declared = archive_entry_size(entry);
  const la_int64_t start = archive_filter_bytes(a, 0);  // the tar stream's bytes read so far
  if (declared < 0 || start < 0) return corrupt("tar_read: the entry's size is unknown");
  const auto at = static_cast<std::uint64_t>(start);
  const auto size = static_cast<std::uint64_t>(declared);
  if (at > max_tar_bytes || size > max_tar_bytes - at) return too_large(max_tar_bytes);
  if (cap && size > *cap) {
    return corrupt(concat("tar_read: ", path, " is larger than ", *cap, " bytes"));
  }
  return size;
}

// The current entry's size and digest, each piece of its bytes handed to
// `consume` as it is inflated. What comes must stay within the declared size,
// which the checks above bounded.
template <class Consume>
SvcResult<Member> read_member(archive* a, const SourceReader& reader, std::uint64_t declared,
                              Consume&& consume) {
  Member member;
  Sha256 digest;
  std::vector<char> chunk(kDataChunk);
  while (true) {
    const la_ssize_t n = archive_read_data(a, chunk.data(), chunk.size());
    if (n < 0) return corrupt(concat("tar_read: ", message_of(a, reader)));
    if (n == 0) break;
    const std::string_view piece(chunk.data(), static_cast<std::size_t>(n));
    if (piece.size() > declared - member.size) {
      return corrupt("tar_read: the entry holds more than its declared size");
    }
    member.size += piece.size();
    digest.update(piece);
    consume(piece);
  }
  member.sha256 = digest.finish();
  return member;
}

// The paths a manifest text names; none when it does not read (its error is
// reported once the stream is read, should it stay the last manifest).
std::set<std::string, std::less<>> named_paths(std::string_view manifest_text) {
  std::set<std::string, std::less<>> paths;
  if (auto manifest = records::read_text<Manifest>(manifest_text)) {
    for (ManifestEntry& entry : manifest->entries) paths.insert(std::move(entry.path));
  }
  return paths;
}

Take take_of(std::string_view path, const std::set<std::string, std::less<>>& named) {
  if (path == kManifestMember) return Take::manifest;
  if (path == kNodesMember) return Take::nodes;
  return named.contains(path) ? Take::digest : Take::nothing;
}

// Drops the members taken by their digest that a new manifest does not name,
// so that what is kept stays within what one manifest can name however many
// manifests come.
void keep_named(Members& members, const std::set<std::string, std::less<>>& named) {
  std::erase_if(members, [&](const Members::value_type& member) {
    return take_of(member.first, named) == Take::nothing;
  });
}

// Reads the current entry as `take` says, into `taken`.
SvcResult<Member> take_member(archive* a, const SourceReader& reader, std::uint64_t size, Take take,
                              NodeSink& sink, Taken& taken) {
  switch (take) {
    case Take::manifest: {
      std::string bytes;
      bytes.reserve(static_cast<std::size_t>(size));  // at most the manifest's cap
      auto member = read_member(a, reader, size, [&](std::string_view piece) { bytes += piece; });
      if (member) taken.manifest = std::move(bytes);
      return member;
    }
    case Take::nodes: {
      NodeLineReader lines(sink);
      auto member =
          read_member(a, reader, size, [&](std::string_view piece) { lines.feed(piece); });
      lines.finish();
      taken.nodes_failure = lines.failure();
      return member;
    }
    case Take::digest:
    case Take::nothing:
      break;
  }
  return read_member(a, reader, size, [](std::string_view) {});
}

SvcResult<Taken> read_members(ByteSource& source, NodeSink& sink, std::uint64_t max_tar_bytes) {
  SourceReader reader{source, std::vector<std::uint8_t>(kReadBuffer), std::nullopt};
  auto a = open_tar(reader);
  if (!a) return std::unexpected(std::move(a.error()));
  Taken taken;
  std::set<std::string, std::less<>> named;  // by the last manifest read
  while (true) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a->get(), &entry);
    if (r == ARCHIVE_EOF) return taken;
    // A warning (a name not convertible to the locale) still gives the entry.
    if (r < ARCHIVE_WARN) return corrupt(concat("tar_entry: ", message_of(a->get(), reader)));
    if (!is_plain_file(entry)) return corrupt("unsafe_entry_type");
    const char* path = archive_entry_pathname(entry);
    if (path == nullptr) return corrupt("tar_path: the entry has no path");
    if (!is_safe_entry_path(path)) return corrupt("unsafe_entry_path");
    const Take take = take_of(path, named);
    const auto cap = take == Take::manifest ? std::optional(kMaxManifestBytes) : std::nullopt;
    auto size = declared_size(a->get(), entry, path, cap, max_tar_bytes);
    if (!size) return std::unexpected(std::move(size.error()));
    if (take == Take::nothing) {
      // The replacement of an earlier member of this path is not kept, so
      // the earlier one must not stand in for it.
      if (const auto earlier = taken.members.find(std::string_view(path));
          earlier != taken.members.end()) {
        taken.members.erase(earlier);
      }
      if (archive_read_data_skip(a->get()) != ARCHIVE_OK) {
        return corrupt(concat("tar_read: ", message_of(a->get(), reader)));
      }
      continue;
    }
    auto member = take_member(a->get(), reader, *size, take, sink, taken);
    if (!member) return std::unexpected(std::move(member.error()));
    if (take == Take::manifest) {
      named = named_paths(taken.manifest);
      keep_named(taken.members, named);
    }
    taken.members.insert_or_assign(path, *member);
  }
}

SvcResult<Manifest> parse_manifest(const Taken& taken) {
  if (!taken.members.contains(kManifestMember)) return corrupt("manifest_missing");
  auto manifest = records::read_text<Manifest>(taken.manifest);
  if (!manifest) return corrupt(concat("manifest_parse: ", manifest.error().to_string()));
  if (manifest->format_version > kFormatVersion) {
    return std::unexpected(
        svc_error::ArchiveFormatTooNew{manifest->format_version, kFormatVersion});
  }
  return std::move(*manifest);
}

// Each entry's member is there, of its size and digest (the size first).
SvcResult<void> check_entries(const Manifest& manifest, const Members& members) {
  for (const ManifestEntry& entry : manifest.entries) {
    const auto found = members.find(entry.path);
    if (found == members.end()) return corrupt(concat("entry_missing:", entry.path));
    if (found->second.size != entry.size) return corrupt(concat("size_mismatch:", entry.path));
    if (to_hex(found->second.sha256) != entry.sha256) {
      return corrupt(concat("sha256_mismatch:", entry.path));
    }
  }
  return {};
}

// The records in memory, those of a replaced member dropped.
class NodeList final : public NodeSink {
 public:
  void restart() override { nodes_.clear(); }
  void add(ArchivedNode node) override { nodes_.push_back(std::move(node)); }
  std::vector<ArchivedNode> take() { return std::move(nodes_); }

 private:
  std::vector<ArchivedNode> nodes_;
};

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_drive(std::string_view path) {
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  return path.size() >= 2 && letter(path[0]) && path[1] == ':';
}

}  // namespace node_archive_verify_detail

bool is_safe_entry_path(std::string_view path) {
  using namespace node_archive_verify_detail;
  if (path.empty() || is_separator(path.front()) || is_drive(path)) return false;
  while (true) {
    const auto end = std::ranges::find_if(path, is_separator);
    if (std::string_view(path.begin(), end) == "..") return false;
    if (end == path.end()) return true;
    path = std::string_view(end + 1, path.end());
  }
}

SvcResult<void> verify_sidecar(ByteSource& source, NodeSink& sink, std::uint64_t max_tar_bytes) {
  using namespace node_archive_verify_detail;
  auto taken = read_members(source, sink, max_tar_bytes);
  if (!taken) return std::unexpected(std::move(taken.error()));
  auto manifest = parse_manifest(*taken);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  if (auto r = check_entries(*manifest, taken->members); !r) return r;
  if (!taken->members.contains(kNodesMember)) return corrupt("nodes_missing");
  if (taken->nodes_failure) return corrupt(*taken->nodes_failure);
  return {};
}

SvcResult<std::vector<ArchivedNode>> verify_sidecar(ByteSource& source,
                                                    std::uint64_t max_tar_bytes) {
  using namespace node_archive_verify_detail;
  NodeList list;
  if (auto r = verify_sidecar(source, list, max_tar_bytes); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return list.take();
}

}  // namespace qm::node_archive
