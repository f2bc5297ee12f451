/*
 * Holds objects in memory behind the transport's operations, each of which passes through enter
 * before it looks at the objects, so call counts, the bound-run requirement and planted failures
 * apply alike to all of them. Each object keeps its size beside its bytes, which lets head and
 * list report true sizes even when bodies are discarded. The stored and plant helpers bypass enter
 * and so leave the counters alone.
 */
#include "testing/backup/memory_transport.h"

#include <algorithm>

#include "backup/objects/errors/backup.h"
#include "backup/objects/errors/destination.h"

namespace qm::testing {
namespace memory_transport_detail {

constexpr std::size_t kReadPiece = 1 << 20;

SvcFileError missing(const ObjectKey& key) {
  return svc_error::DestinationObjectMissing{key.text()};
}

}  // namespace memory_transport_detail

using namespace memory_transport_detail;

// A call refused for want of a run raises its member's count but not requests_; one that meets a
// planted failure raises both. With one call of each kind, the calls total two and requests_ is
// one.
SvcResult<void> MemoryTransport::enter(Member member) {
  ++calls_[index(member)];
  if (options_.needs_run && !current_run_id()) {
    return std::unexpected(
        svc_error::DestinationUnavailable{std::string(object_interface::kNoRunBound)});
  }
  ++requests_;
  if (const auto& failure = failures_[index(member)]) return std::unexpected(*failure);
  return {};
}

SvcResult<std::vector<std::uint8_t>> MemoryTransport::get(const ObjectKey& key) {
  if (auto entered = enter(Member::Get); !entered) return std::unexpected(entered.error());
  const auto found = objects_.find(key.text());
  if (found == objects_.end()) return std::unexpected(missing(key));
  // The missing-object check comes first, so a discarded body is reported as unavailable only for
  // a key that exists.
  if (options_.discard_bodies) {
    return std::unexpected(svc_error::DestinationUnavailable{"the double discarded this body"});
  }
  return std::vector<std::uint8_t>(found->second.bytes.begin(), found->second.bytes.end());
}

SvcResult<void> MemoryTransport::put(const ObjectKey& key, std::span<const std::uint8_t> body) {
  if (auto entered = enter(Member::Put); !entered) return entered;
  // Checked before anything is stored, so an oversized body leaves an earlier object under the key
  // intact.
  if (auto fits = object_interface::check_size(body.size()); !fits) return fits;
  // The size comes from the body, not from the string, which is empty when bodies are discarded.
  Object object{options_.discard_bodies ? std::string() : std::string(body.begin(), body.end()),
                body.size()};
  objects_[key.text()] = std::move(object);
  return {};
}

SvcResult<std::optional<ObjectMeta>> MemoryTransport::head(const ObjectKey& key) {
  if (auto entered = enter(Member::Head); !entered) return std::unexpected(entered.error());
  const auto found = objects_.find(key.text());
  // Absence is an ordinary answer here, whereas get and get_to_sink return an error for it.
  if (found == objects_.end()) return std::nullopt;
  return ObjectMeta{key.text(), std::nullopt, found->second.size};
}

SvcResult<std::vector<ObjectMeta>> MemoryTransport::list(std::string_view prefix) {
  if (auto entered = enter(Member::List); !entered) return std::unexpected(entered.error());
  std::vector<ObjectMeta> out;
  for (const auto& [key, object] : objects_) {
    if (key.starts_with(prefix)) out.push_back({key, std::nullopt, object.size});
  }
  // With a shuffler set, callers cannot lean on the order of the listing.
  if (shuffle_) std::ranges::shuffle(out, *shuffle_);
  return out;
}

SvcResult<void> MemoryTransport::delete_object(const ObjectKey& key) {
  if (auto entered = enter(Member::Delete); !entered) return entered;
  // Deleting a missing key succeeds, so a delete can be repeated.
  objects_.erase(key.text());
  return {};
}

SvcResult<std::uint64_t> MemoryTransport::get_to_sink(const ObjectKey& key, ByteSink& sink) {
  if (auto entered = enter(Member::GetToSink); !entered) return std::unexpected(entered.error());
  const auto found = objects_.find(key.text());
  if (found == objects_.end()) return std::unexpected(missing(key));
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(found->second.bytes.data()),
                               found->second.bytes.size());
  std::uint64_t delivered = 0;
  // Hands the body over in pieces of at most sink_piece_, which must be above zero for the loop to
  // advance. Ten bytes with a piece of 4 go out as 4, 4 and 2; an empty object writes nothing and
  // returns 0.
  while (delivered < bytes.size()) {
    const auto piece = bytes.subspan(delivered, std::min(sink_piece_, bytes.size() - delivered));
    if (auto taken = write_all(sink, piece); !taken) {
      return std::unexpected(svc_error::BackupIo{"stream", std::string(taken.error().kind_text())});
    }
    delivered += piece.size();
  }
  return delivered;
}

SvcResult<void> MemoryTransport::put_stream(const ObjectKey& key, ByteReader& reader,
                                            std::uint64_t declared_length) {
  if (auto entered = enter(Member::PutStream); !entered) return entered;
  if (auto fits = object_interface::check_size(declared_length); !fits) return fits;
  // Built aside and moved into the map only once the length agrees, so a failed read or a wrong
  // length leaves any earlier object in place.
  Object object;
  std::vector<std::uint8_t> piece(kReadPiece);
  // Up to one byte past the declared length, as a transport notices a
  // longer reader without reading it all.
  while (object.size <= declared_length) {
    auto n = reader.read(piece);
    if (!n) return std::unexpected(svc_error::BackupIo{"read", std::string(n.error().kind_text())});
    // A read of zero bytes means the end of the reader.
    if (*n == 0) break;
    if (!options_.discard_bodies) object.bytes.append(piece.begin(), piece.begin() + *n);
    object.size += *n;
  }
  // Catches both directions: with 10 declared, a reader that ends after 4 fails, and so does one
  // that yields 11. The size is counted apart from the bytes, so this also works when bodies are
  // discarded.
  if (object.size != declared_length) {
    return std::unexpected(svc_error::BackupIo{
        "write", byte_stream::declared_length_reason(object.size, declared_length)});
  }
  objects_[key.text()] = std::move(object);
  return {};
}

void MemoryTransport::bind_run(std::string run_id) const {
  std::lock_guard lock(run_mutex_);
  run_id_ = std::move(run_id);
}

void MemoryTransport::unbind_run() const {
  std::lock_guard lock(run_mutex_);
  run_id_.reset();
}

std::optional<std::string> MemoryTransport::current_run_id() const {
  std::lock_guard lock(run_mutex_);
  return run_id_;
}

// An absent key and an empty or discarded body all give an empty string; stored_size tells absence
// apart.
std::string MemoryTransport::stored(std::string_view key) const {
  const auto found = objects_.find(std::string(key));
  return found == objects_.end() ? std::string() : found->second.bytes;
}

std::optional<std::uint64_t> MemoryTransport::stored_size(std::string_view key) const {
  const auto found = objects_.find(std::string(key));
  if (found == objects_.end()) return std::nullopt;
  return found->second.size;
}

void MemoryTransport::plant(std::string key, std::string bytes) {
  // Measured before the move below empties the string.
  const std::uint64_t size = bytes.size();
  objects_[std::move(key)] = Object{std::move(bytes), size};
}

}  // namespace qm::testing
