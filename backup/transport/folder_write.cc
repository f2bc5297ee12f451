#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "backup/objects/errors/backup.h"
#include "backup/objects/object_layout.h"
#include "backup/transport/folder_files.h"
#include "backup/transport/folder_segments.h"
#include "backup/transport/folder_write_out.h"
#include "platform/owned_temp.h"
#include "platform/pause_point.h"

namespace qm::filesystem {
namespace folder_write_detail {

constexpr std::size_t kReadBuffer = 65'536;

// The folders from the root down to the object's folder, open. Folders made
// on the way are flushed after the object lands, with the folder each was
// made in, so that the new entries survive a crash.
struct FolderChain {
  std::vector<UniqueFd> folders;  // [0] a copy of the root's descriptor
  std::size_t first_made = SIZE_MAX;

  int object_folder() const { return folders.back().get(); }
};

IoResult<FolderChain> make_folders(int root_fd, const std::vector<std::string>& names) {
  FolderChain chain;
  chain.folders.emplace_back(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  if (!chain.folders.back()) return std::unexpected(IoError::last());
  for (const auto& name : names) {
    const int parent = chain.folders.back().get();
    auto next = open_folder_at(parent, name);
    if (!next && next.error().code == ENOENT) {
      if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) {
        return std::unexpected(IoError::last());
      }
      chain.first_made = std::min(chain.first_made, chain.folders.size());
      next = open_folder_at(parent, name);
    }
    if (!next) return std::unexpected(std::move(next.error()));
    chain.folders.push_back(std::move(*next));
  }
  return chain;
}

// Flushes the object's folder, and every folder from the parent of the
// first one made down to it.
IoResult<void> flush_folders(const FolderChain& chain) {
  const std::size_t last = chain.folders.size() - 1;
  const std::size_t from = chain.first_made == SIZE_MAX ? last : chain.first_made - 1;
  for (std::size_t i = from; i <= last; ++i) {
    if (auto synced = fsync_folder_fd(chain.folders[i].get()); !synced) return synced;
  }
  return {};
}

// Reads until `buffer` is full or the reader ends; answers the count.
SvcResult<std::size_t> fill(ByteReader& reader, std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    auto n = reader.read(buffer.subspan(filled));
    if (!n) return std::unexpected(svc_error::BackupIo{"read", std::string(n.error().kind_text())});
    if (*n == 0) break;
    filled += *n;
  }
  return filled;
}

// Tells `written` (when given) the bytes in the file, only as they grow.
class WrittenCount {
 public:
  explicit WrittenCount(const WrittenBytes& written) : written_(written) {}
  void now(std::uint64_t in_file) {
    if (!written_ || in_file <= told_) return;
    told_ = in_file;
    written_(in_file);
  }

 private:
  const WrittenBytes& written_;
  std::uint64_t told_ = 0;
};

// Copies the reader into `out` until it ends or has given more than
// `declared` bytes; answers the count, and tells `written` the bytes in
// the file as they grow. The buffer is filled before it is written, so
// that a reader handing out uneven pieces (a sealed chunk, then its tag)
// still makes one write per buffer.
SvcResult<std::uint64_t> copy_body(ByteReader& reader, std::uint64_t declared, WriteOut& out,
                                   const WrittenBytes& written) {
  std::vector<std::uint8_t> buffer(kReadBuffer);
  WrittenCount count(written);
  while (out.written() <= declared) {
    auto n = fill(reader, buffer);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    if (auto put = out.write(std::span(buffer).first(*n)); !put) {
      return std::unexpected(unavailable(put.error()));
    }
    count.now(out.written());
    if (*n < buffer.size()) break;  // the reader has ended
  }
  return out.written();
}

// The pause point (platform/pause_point.h) a write reaches once its
// temporary file exists, still empty, by the folder its key begins in: a
// process test stops the program there to kill it with a write's temporary
// file in exactly that place. Keys in other folders have none.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kTempMadePoints = {{
    {"generations", "folder_object.temp_made.generations"},
    {"snapshots", "folder_object.temp_made.snapshots"},
    {"blobs", "folder_object.temp_made.blobs"},
    {"attachments", "folder_object.temp_made.attachments"},
    {".settings", "folder_object.temp_made.settings"},
}};
constexpr std::string_view kTopTempMadePoint = "folder_object.temp_made.top";
static_assert(kTempMadePoints.size() == object_layout::kFolders.size() &&
              std::ranges::all_of(kTempMadePoints, [](const auto& entry) {
                return object_layout::is_layout_folder(entry.first);
              }));

void reach_temp_made_point(const std::vector<std::string>& folders) {
  if (folders.empty()) return pause_point(kTopTempMadePoint);
  for (const auto& [folder, point] : kTempMadePoints) {
    if (folders.front() == folder) return pause_point(point);
  }
}

}  // namespace folder_write_detail

SvcResult<void> write_object_file(int root_fd, const ObjectKey& key, ByteReader& reader,
                                  std::uint64_t declared_length, const FinishObjectFile& finish,
                                  const WrittenBytes& written, DiskWrites& disk) {
  using namespace folder_write_detail;
  auto names = segments_of(key);
  const std::string name = std::move(names.back());
  names.pop_back();

  auto chain = make_folders(root_fd, names);
  if (!chain) return std::unexpected(unavailable(chain.error()));
  const auto temp_names = [] { return owned_temp::name(kObjectTempPrefix); };
  auto temp = create_private_temp_file_at(chain->object_folder(), temp_names);
  if (!temp && temp.error().code == ENOENT) {
    // The object's folder was removed, emptied by a delete, between its
    // opening and now: make the way again, once.
    chain = make_folders(root_fd, names);
    if (!chain) return std::unexpected(unavailable(chain.error()));
    temp = create_private_temp_file_at(chain->object_folder(), temp_names);
  }
  if (!temp) return std::unexpected(unavailable(temp.error()));
  reach_temp_made_point(names);

  WriteOut out(temp->fd(), disk);
  auto total = copy_body(reader, declared_length, out, written);
  if (!total) return std::unexpected(std::move(total.error()));
  if (*total != declared_length) {
    return std::unexpected(svc_error::BackupIo{
        "write",
        svc_error::concat(*total, " bytes arrived, not the ", declared_length, " declared")});
  }
  if (finish) {
    if (auto finished = finish(temp->fd()); !finished) {
      return std::unexpected(unavailable(finished.error()));
    }
  }
  // Most of the file is on the disk already: this waits for the last
  // stretches at most (WriteOut::kUnflushedBound).
  if (auto synced = out.flush(); !synced) return std::unexpected(unavailable(synced.error()));
  if (auto renamed = temp->persist(name); !renamed) {
    return std::unexpected(unavailable(renamed.error()));
  }
  if (auto flushed = flush_folders(*chain); !flushed) {
    return std::unexpected(unavailable(flushed.error()));
  }
  return {};
}

}  // namespace qm::filesystem
