// Building, naming and storing sidecars, and the byte sources the verifier
// reads (node_archive_verify.cc holds the verifier).
#include "svc-file/node_archive.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <tuple>
#include <utility>

#include "platform/durable_replace.h"
#include "platform/sha256.h"
#include "platform/text.h"
#include "records/json_writer.h"
#include "svc-file/errors/archive.h"
#include "svc-file/node_archive_tar.h"

namespace qm::node_archive {
namespace node_archive_detail {

namespace fs = std::filesystem;
using svc_error::ArchiveIo;

// The result converts to a failure of any `SvcResult<T>`, so functions with different value types
// can return it directly. The stage comes first: "gzip_finish: " and then the message.
std::unexpected<SvcFileError> io_failure(std::string_view stage, std::string_view message) {
  return std::unexpected<SvcFileError>(ArchiveIo{svc_error::concat(stage, message)});
}

// The name of the first text field that is not valid UTF-8, if any.
std::optional<std::string_view> ill_formed_field(const ArchivedNode& node) {
  // When several fields are bad, this order decides which one the error names; "parent_id" comes
  // last because it may be absent.
  const std::pair<std::string_view, const std::string*> texts[] = {
      {"id", &node.id}, {"name", &node.name}, {"position", &node.position}};
  for (const auto& [field, text] : texts) {
    if (!is_valid_utf8(*text)) return field;
  }
  if (node.parent_id && !is_valid_utf8(*node.parent_id)) return "parent_id";
  return std::nullopt;
}

// The stage words of a failed store, as the archive's errors name them.
std::string_view stage_word(ReplaceStage stage) {
  // There is no default label, so a compiler with switch warnings on can point out a new stage.
  // Failures before the temporary file exists leave the switch and share the "tempfile: " word.
  switch (stage) {
    case ReplaceStage::open_folder:
    case ReplaceStage::create:
      break;
    case ReplaceStage::write:
      return "write: ";
    case ReplaceStage::sync:
      return "fsync: ";
    case ReplaceStage::rename:
    case ReplaceStage::sync_folder:
      return "persist: ";
  }
  return "tempfile: ";
}

std::string invalid_utf8(std::string_view field) {
  return svc_error::concat("invalid UTF-8 in field `", field, "`");
}

// The manifest's text for a "nodes.jsonl" of these bytes.
SvcResult<std::string> manifest_text(std::string_view root_node_id, std::string_view nodes) {
  if (!is_valid_utf8(root_node_id)) {
    return io_failure("serialize_manifest: ", invalid_utf8("root_node_id"));
  }
  // Size and digest are taken from `nodes` as given here, so the caller must put exactly these
  // bytes in the archive, or verification reports a mismatch.
  const Manifest manifest{
      .format_version = kFormatVersion,
      .app = std::string(kApp),
      .checksum_algorithm = std::string(kChecksumAlgorithm),
      .root_node_id = std::string(root_node_id),
      .entries = {ManifestEntry{std::string(kNodesMember), nodes.size(), sha256_hex(nodes)}},
  };
  return records::to_text(manifest);
}

// Whether `path` lies within `folder`, compared component by component.
bool starts_with_folder(const fs::path& path, const fs::path& folder) {
  // The walk stops at the first difference or at the end of either path, so reaching the folder's
  // end means all its components matched. "/a/bc/x" is not within "/a/b", though the text begins
  // alike. Nothing is resolved on disk, and a folder with a trailing separator ends in an empty
  // component that a joined path lacks, so it is refused.
  const auto [rest, _] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return rest == folder.end();
}

bool is_unsafe_name(std::string_view name) {
  // The explicit length 3 keeps the NUL in the searched set; a plain literal would end before it.
  // Two dots are refused anywhere, so "a..b" fails too.
  return name.empty() || name == "." ||
         name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos ||
         name.find("..") != std::string_view::npos;
}

}  // namespace node_archive_detail

std::string sha256_hex(std::string_view bytes) { return qm::sha256_hex(bytes); }

SvcResult<std::string> nodes_jsonl(std::span<const ArchivedNode> nodes, std::uint64_t max_bytes) {
  using namespace node_archive_detail;
  // Sorting pointers leaves the caller's span untouched and copies no node.
  std::vector<const ArchivedNode*> sorted;
  sorted.reserve(nodes.size());
  for (const ArchivedNode& node : nodes) sorted.push_back(&node);
  // Equal ids keep their given order: the pointers into the span are in it.
  std::ranges::sort(sorted, [](const ArchivedNode* a, const ArchivedNode* b) {
    return std::tie(a->id, a) < std::tie(b->id, b);
  });
  std::string out;
  for (const ArchivedNode* node : sorted) {
    if (const auto field = ill_formed_field(*node)) {
      return io_failure("serialize_node: ", invalid_utf8(*field));
    }
    const std::size_t start = out.size();
    records::JsonWriter writer(out);
    records::write(writer, *node);
    // Measured before the LF is added, as `NodeLineReader` measures it: a line of exactly
    // kMaxNodeLineBytes is accepted by both sides.
    if (out.size() - start > kMaxNodeLineBytes) {
      return io_failure("serialize_node: ",
                        svc_error::concat("a line is longer than ", kMaxNodeLineBytes, " bytes"));
    }
    out += '\n';
    // This total does count each LF. Checking after every line stops an oversized snapshot at most
    // one line past the cap.
    if (out.size() > max_bytes) {
      return io_failure("serialize_node: ",
                        svc_error::concat("the snapshot is larger than ", max_bytes, " bytes"));
    }
  }
  return out;
}

SvcResult<std::string> write_sidecar(std::span<const ArchivedNode> nodes,
                                     std::string_view root_node_id) {
  using namespace node_archive_detail;
  // Built before the manifest, which needs its size and digest, but appended after it.
  auto jsonl = nodes_jsonl(nodes);
  if (!jsonl) return jsonl;
  auto manifest = manifest_text(root_node_id, *jsonl);
  if (!manifest) return manifest;

  GzipStream gzip;
  TarStream tar(gzip);
  if (auto r = append_member(tar, kManifestMember, *manifest); !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (auto r = append_member(tar, kNodesMember, *jsonl); !r) {
    return std::unexpected(std::move(r.error()));
  }
  // The closing zero blocks pass through `gzip`, so the tar stream must end before `gzip.finish()`
  // writes the trailer and moves the buffer out.
  if (auto r = tar.finish(); !r) return io_failure("tar_finish: ", r.error());
  auto bytes = gzip.finish();
  if (!bytes) return io_failure("gzip_finish: ", bytes.error());
  return std::move(*bytes);
}

SvcResult<std::filesystem::path> sidecar_path(const std::filesystem::path& folder,
                                              std::string_view name) {
  using namespace node_archive_detail;
  // The name is checked before joining because `/` with an absolute right-hand path would discard
  // `folder`. The check after the join tests the result itself, independently of the name rules.
  if (is_unsafe_name(name)) return std::unexpected(ArchiveIo{"unsafe_sidecar_name"});
  fs::path joined = folder / fs::path(std::string(name));
  if (!starts_with_folder(joined, folder)) {
    return std::unexpected(ArchiveIo{"sidecar_escapes_archive_dir"});
  }
  return joined;
}

SvcResult<std::filesystem::path> store_sidecar(const std::filesystem::path& folder,
                                               std::string_view name, std::string_view bytes) {
  using namespace node_archive_detail;
  auto target = sidecar_path(folder, name);
  if (!target) return target;
  // Temporary names are kTempPrefix and six random characters, which the
  // bundle's sweep removes at the next open (bundle_sweep.cc).
  static_assert(kTempPrefix == ".tmp");
  // The temporary file is made in the target's own folder, since a rename is atomic only within
  // one file system.
  const DurableReplace how{.folder = folder,
                           .file_name = target->filename().string(),
                           .temp_names = random_temp_name,
                           .mode = 0644,
                           .paused_before_rename = "node_archive.temp_written"};
  if (auto replaced = durable_replace(how, bytes); !replaced) {
    const ReplaceFailure& failure = replaced.error();
    return io_failure(stage_word(failure.stage), failure.error.display());
  }
  return target;
}

// Answers 0 once the bytes are used up, which callers take as the end. The view owns nothing, so
// the bytes must outlive the source.
IoResult<std::size_t> MemorySource::read(std::span<std::uint8_t> out) {
  const std::size_t n = std::min(out.size(), rest_.size());
  std::copy_n(rest_.begin(), n, out.begin());
  rest_.remove_prefix(n);
  return n;
}

IoResult<std::size_t> FdSource::read(std::span<std::uint8_t> out) {
  while (true) {
    // May give fewer bytes than asked for; callers must read on until 0.
    const ssize_t n = ::read(fd_, out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    // A signal that interrupts the call is no failure, so the read is tried again. `errno` must be
    // examined before any other call can change it.
    if (errno != EINTR) return std::unexpected(IoError::last());
  }
}

}  // namespace qm::node_archive
