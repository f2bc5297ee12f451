/*
 * Keeps backup objects as files below one destination folder. Operations open the root afresh and
 * resolve the key below that descriptor, so nothing stays open between calls. Both gets share one
 * open that measures the file first, and the puts, the reserve's included, end in the longest
 * put_stream, which hands the file work to write_object_file. A reserve object of zeros is written
 * while there is room for it, and give_way_for deletes it when work that frees space meets a full
 * volume.
 */
#include "backup/transport/folder_transport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "backup/objects/errors/backup.h"
#include "backup/objects/errors/destination.h"
#include "backup/transport/folder_files.h"

namespace qm {
namespace folder_transport_detail {

// The buffer of a streamed get, and of a buffered get's read past the measured size. An object of
// 200,000 bytes takes at least four reads, three full ones and one of 3,392 bytes, then one that
// answers 0.
constexpr std::size_t kChunk = 65'536;

using filesystem::unavailable;

// A failure to reach an object: absent when a name on its way is missing.
SvcFileError missing_or_unavailable(const ObjectKey& key, const IoError& error) {
  // open_object passes the root's failure here too, so a get from a root that does not exist
  // reports a missing object. A link on the way gives ELOOP and stays an unavailable destination,
  // unlike in head.
  if (error.code == ENOENT) return svc_error::DestinationObjectMissing{key.text()};
  return unavailable(error);
}

// Whether `failure` is what a file step reports when the volume is full or
// the quota spent (filesystem::unavailable keeps the failure's kind).
bool is_full_volume(const SvcFileError& failure) {
  const auto* unavailable = failure.get<svc_error::DestinationUnavailable>();
  return unavailable != nullptr && unavailable->out_of_space();
}

// `length` zero bytes: the reserve's body, without a 64 MiB buffer.
class ZeroReader final : public ByteReader {
 public:
  explicit ZeroReader(std::uint64_t length) : left_(length) {}
  IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
    // The minimum is taken in 64 bits before narrowing. With 10 bytes left, a larger buffer gets
    // 10 and the next call answers 0, the end of the stream.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left_));
    std::fill_n(buffer.begin(), n, std::uint8_t{0});
    left_ -= n;
    return n;
  }

 private:
  std::uint64_t left_;
};

// Reads from `fd` into `buffer`, repeating an interrupted read.
IoResult<std::size_t> read_some(int fd, std::span<std::uint8_t> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // A short read is returned as it is and 0 means the end of the file, so callers loop until
    // they see 0.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(IoError::last());
  }
}

}  // namespace folder_transport_detail

using namespace folder_transport_detail;

FolderTransport::FolderTransport(std::filesystem::path root, std::string destination_id,
                                 FreeSpaceFn free_space)
    : root_(std::move(root)),
      destination_id_(std::move(destination_id)),
      free_space_(std::move(free_space)) {}

// For calls that need the folder to be there: whatever made the open fail, the error carries the
// one text kRootGone. The get, head and delete paths open the root themselves, because they tell a
// missing root from other failures.
SvcResult<UniqueFd> FolderTransport::open_present_root() const {
  auto root = filesystem::open_root(root_);
  if (!root) return std::unexpected(svc_error::DestinationUnavailable{std::string(kRootGone)});
  return std::move(*root);
}

SvcResult<FolderTransport::OpenObject> FolderTransport::open_object(const ObjectKey& key) const {
  auto root = filesystem::open_root(root_);
  if (!root) return std::unexpected(missing_or_unavailable(key, root.error()));
  auto place = filesystem::locate(root->get(), key);
  if (!place) return std::unexpected(missing_or_unavailable(key, place.error()));
  // O_NONBLOCK: a fifo planted at a key must not hold the backup up.
  UniqueFd fd(::openat(place->folder.get(), place->name.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected(missing_or_unavailable(key, IoError::last()));
  struct stat st{};
  // Measured on the open descriptor, not by name, so the size belongs to the file that is read
  // even if a put renames a new one over the key meanwhile.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(unavailable(IoError::last()));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kObjectSizeLimit) {
    return std::unexpected(svc_error::DestinationObjectTooLarge{size, kObjectSizeLimit});
  }
  return OpenObject{std::move(fd), size};
}

SvcResult<std::vector<std::uint8_t>> FolderTransport::get(const ObjectKey& key) {
  auto object = open_object(key);
  if (!object) return std::unexpected(std::move(object.error()));
  // Measured first, so that a huge (or sparse) file is refused unread.
  if (object->size > kBufferedObjectLimit) {
    return std::unexpected(
        svc_error::DestinationObjectTooLarge{object->size, kBufferedObjectLimit});
  }
  std::vector<std::uint8_t> body(object->size);
  std::size_t filled = 0;
  while (filled < body.size()) {
    auto n = read_some(object->fd.get(), std::span(body).subspan(filled));
    if (!n) return std::unexpected(unavailable(n.error()));
    // The file shrank after it was measured; the resize below drops the zeros that were never
    // filled.
    if (*n == 0) break;
    filled += *n;
  }
  body.resize(filled);
  // A file that grew since it was measured is read on to its end.
  std::vector<std::uint8_t> more(kChunk);
  // Runs for an unchanged file as well, where the first read answers 0 and confirms the end.
  for (;;) {
    auto n = read_some(object->fd.get(), more);
    if (!n) return std::unexpected(unavailable(n.error()));
    if (*n == 0) return body;
    // Checked before the insert, so the body never grows past the limit however fast the file
    // does.
    if (body.size() + *n > kBufferedObjectLimit) {
      return std::unexpected(
          svc_error::DestinationObjectTooLarge{body.size() + *n, kBufferedObjectLimit});
    }
    body.insert(body.end(), more.begin(), more.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

SvcResult<void> FolderTransport::put(const ObjectKey& key, std::span<const std::uint8_t> body) {
  SpanReader reader(body);
  return put_stream(key, reader, body.size());
}

SvcResult<std::optional<ObjectMeta>> FolderTransport::head(const ObjectKey& key) {
  using Answer = SvcResult<std::optional<ObjectMeta>>;
  const auto absent_or_unavailable = [](const IoError& error) -> Answer {
    // Absent, or behind a link the walk would not follow either.
    if (error.code == ENOENT || error.code == ELOOP) return std::nullopt;
    return std::unexpected(unavailable(error));
  };
  auto root = filesystem::open_root(root_);
  if (!root) return absent_or_unavailable(root.error());
  auto place = filesystem::locate(root->get(), key);
  if (!place) return absent_or_unavailable(place.error());
  struct stat st{};
  if (::fstatat(place->folder.get(), place->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return absent_or_unavailable(IoError::last());
  }
  // A folder at the key is no object, just as a link is none.
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return std::nullopt;
  return ObjectMeta{key.text(), std::nullopt, static_cast<std::uint64_t>(st.st_size)};
}

SvcResult<std::vector<ObjectMeta>> FolderTransport::list(std::string_view prefix) {
  auto root = open_present_root();
  if (!root) return std::unexpected(std::move(root.error()));
  std::vector<ObjectMeta> out;
  if (auto walked = filesystem::walk_objects(root->get(), prefix, out); !walked) {
    return std::unexpected(std::move(walked.error()));
  }
  // The walk yields keys in the order the folders list them; sorting makes the answer independent
  // of that.
  std::ranges::sort(out, {}, &ObjectMeta::key);
  return out;
}

SvcResult<void> FolderTransport::delete_object(const ObjectKey& key) {
  auto root = filesystem::open_root(root_);
  if (!root) {
    // Deleting what is not there succeeds, whether the root, a folder on the way or the file
    // itself is missing, so a delete can be repeated.
    if (root.error().code == ENOENT) return {};
    return std::unexpected(unavailable(root.error()));
  }
  auto place = filesystem::locate(root->get(), key);
  if (!place) {
    if (place.error().code == ENOENT) return {};
    return std::unexpected(unavailable(place.error()));
  }
  if (::unlinkat(place->folder.get(), place->name.c_str(), 0) != 0 && errno != ENOENT) {
    return std::unexpected(unavailable(IoError::last()));
  }
  // Reached also when the file was already gone, so repeating a delete that was cut short still
  // clears the folders it emptied.
  filesystem::remove_emptied_folders(root->get(), key);
  return {};
}

void FolderTransport::sweep_stale_temporaries() {
  auto root = filesystem::open_root(root_);
  if (!root) return;
  filesystem::sweep_killed_writes(root->get());
}

SvcResult<std::uint64_t> FolderTransport::get_to_sink(const ObjectKey& key, ByteSink& sink) {
  auto object = open_object(key);
  if (!object) return std::unexpected(std::move(object.error()));
  std::vector<std::uint8_t> buffer(kChunk);
  std::uint64_t delivered = 0;
  for (;;) {
    auto n = read_some(object->fd.get(), buffer);
    if (!n) return std::unexpected(unavailable(n.error()));
    if (*n == 0) return delivered;
    if (auto taken = write_all(sink, std::span(buffer).first(*n)); !taken) {
      // A sink's failure is a "stream" error, which tells it from a failure of the folder. The
      // sink may already hold part of the object by then.
      return std::unexpected(svc_error::BackupIo{"stream", std::string(taken.error().kind_text())});
    }
    delivered += *n;
  }
}

SvcResult<void> FolderTransport::put_stream(const ObjectKey& key, ByteReader& reader,
                                            std::uint64_t declared_length) {
  return put_stream(key, reader, declared_length, {});
}

SvcResult<void> FolderTransport::put_stream(const ObjectKey& key, ByteReader& reader,
                                            std::uint64_t declared_length,
                                            const filesystem::FinishObjectFile& finish,
                                            const filesystem::WrittenBytes& written,
                                            filesystem::DiskWrites& disk) {
  // Checked before the root is opened, so a length over the limit is refused without touching the
  // folder.
  if (auto fits = object_interface::check_size(declared_length); !fits) return fits;
  auto root = open_present_root();
  if (!root) return std::unexpected(std::move(root.error()));
  return filesystem::write_object_file(root->get(), key, reader, declared_length, finish, written,
                                       disk);
}

SvcResult<std::uint64_t> FolderTransport::available_space() {
  // Opened only to prove the folder is there, and closed again before the free space is asked for
  // by path.
  if (auto root = open_present_root(); !root) return std::unexpected(std::move(root.error()));
  auto free = free_space_(root_);
  if (!free) return std::unexpected(unavailable(free.error()));
  return *free;
}

bool FolderTransport::reserve_intact() {
  const auto meta = head(*ObjectKey::parse(std::string(kReserveKey)));
  // A failed head, an absent reserve and one of another size all count as not intact. Only the
  // size is compared, not the bytes.
  return meta && *meta && (*meta)->size == kReserveSize;
}

SvcResult<void> FolderTransport::ensure_reserve() {
  const auto key = *ObjectKey::parse(std::string(kReserveKey));
  auto meta = head(key);
  if (!meta) return std::unexpected(std::move(meta.error()));
  if (*meta && (*meta)->size == kReserveSize) return {};
  const auto free = free_space_(root_);
  // Going without a reserve is no error: if the free space is unknown or smaller than the reserve,
  // nothing is written and the call succeeds. A reserve of the wrong size then stays as it is.
  if (!free || *free < kReserveSize) return {};
  ZeroReader zeros(kReserveSize);
  return put_stream(key, zeros, kReserveSize);
}

// True means the reserve has just been deleted. A second call answers false until ensure_reserve
// has written it again, so one reserve gives way once.
bool FolderTransport::give_way_for(const SvcFileError& failure, LeaseWork work) {
  if (work != LeaseWork::frees_space) return false;
  // The failure is judged first, so the disk is looked at only for a full volume.
  if (!folder_transport_detail::is_full_volume(failure) || !reserve_intact()) return false;
  return delete_object(*ObjectKey::parse(std::string(kReserveKey))).has_value();
}

}  // namespace qm
