// The object interface every backup destination speaks: a flat namespace of
// objects named by ObjectKey, each an opaque byte string of at most 2^31
// bytes. The engine and the wrappers over a transport (the envelope, the run
// lease) are templates over the concepts here, instantiated once per
// transport kind; there is no run-time table of operations.
//
// Absence, per operation: get and get_to_sink fail with
// DestinationObjectMissing naming the key, head answers none, delete succeeds
// (on the folder and the object store; the paired host's answer decides),
// list leaves the key out.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backup/objects/byte_stream.h"
#include "backup/objects/object_key.h"
#include "backup/objects/transport_error_kind.h"
#include "errors/error.h"
#include "platform/enum_words.h"

namespace qm {

// The largest object a destination stores, after sealing: 2^31 bytes (an
// object of exactly that size is accepted).
inline constexpr std::uint64_t kObjectSizeLimit = 2'147'483'648;

// What a transport takes into memory from outside, far above anything this
// program writes, so that a hostile or broken destination cannot decide the
// program's memory. Past a limit a transport answers the error it has for an
// oversized object or reply (the folder DestinationObjectTooLarge with the
// limit, the remote transports "response_too_large"), having read no more
// than the limit: a declared length above it is refused before the body.
//
// A buffered read (get): the control objects (marker, encryption
// declaration, reclaim watermark, lease) and the manifests are its only
// readers, and are far smaller; larger objects are streamed (get_to_sink).
inline constexpr std::uint64_t kBufferedObjectLimit = 16'777'216;
// The body of an answer that is not a success (an error document).
inline constexpr std::uint64_t kErrorBodyLimit = 65'536;
// A paired host's listing (one answer), a store's listing page (of at most
// 1000 entries, each key at most 1 KiB), and the entries of one whole
// listing. Parsing costs many times the bytes, so these stay well below the
// memory a listing may take.
inline constexpr std::uint64_t kListingBytesLimit = 8'388'608;
inline constexpr std::uint64_t kListingPageBytesLimit = 2'097'152;
inline constexpr std::size_t kListingEntryLimit = 50'000;

// What head and list report of one object.
struct ObjectMeta {
  std::string key;
  // Lower-case hex SHA-256 of the stored bytes; only the paired host gives it.
  std::optional<std::string> sha256;
  // Bytes as stored, or the plaintext size when seen through the envelope.
  std::uint64_t size = 0;

  friend bool operator==(const ObjectMeta&, const ObjectMeta&) = default;
};

// The receiver of get_to_sink: a writer that is offered one chunk at a time.
// Transports hand it each chunk through write_all, so a chunk is taken whole
// or the transfer fails with the writer's error.
using ByteSink = ByteWriter;

// The reader `put` passes to put_stream: the bytes of one buffer, in pieces
// as large as the caller asks; its declared length is the buffer's size.
class SpanReader final : public ByteReader {
 public:
  explicit SpanReader(std::span<const std::uint8_t> bytes) : rest_(bytes) {}

  IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override;
  std::uint64_t declared() const { return declared_; }

 private:
  std::span<const std::uint8_t> rest_;
  std::uint64_t declared_ = rest_.size();
};

namespace object_interface {

// DestinationObjectTooLarge {size, kObjectSizeLimit} for a body above the
// limit, checked before anything is read or sent.
SvcResult<void> check_size(std::uint64_t size);

// What a remote transport refuses every request with while no run is bound.
inline constexpr std::string_view kNoRunBound = "no backup run is bound to this destination";

}  // namespace object_interface

// The data members every transport offers, plain or sealed. The key is
// already checked; transports do not check the keys they are given.
template <class T>
concept BackupTransport =
    requires(T& transport, const ObjectKey& key, std::span<const std::uint8_t> body,
             ByteReader& reader, ByteSink& sink, std::uint64_t declared, std::string_view prefix) {
      { transport.get(key) } -> std::same_as<SvcResult<std::vector<std::uint8_t>>>;
      { transport.put(key, body) } -> std::same_as<SvcResult<void>>;
      { transport.head(key) } -> std::same_as<SvcResult<std::optional<ObjectMeta>>>;
      { transport.list(prefix) } -> std::same_as<SvcResult<std::vector<ObjectMeta>>>;
      { transport.get_to_sink(key, sink) } -> std::same_as<SvcResult<std::uint64_t>>;
      { transport.put_stream(key, reader, declared) } -> std::same_as<SvcResult<void>>;
    };

// Deletion, which the envelope does not wrap (callers use the inner
// transport); `delete` itself is a keyword.
template <class T>
concept DeletesObjects = requires(T& transport, const ObjectKey& key) {
  { transport.delete_object(key) } -> std::same_as<SvcResult<void>>;
};

// The run binding of the remote transports: one optional run identifier
// behind the transport's own mutex, so these work through a shared
// reference. bind_run replaces it, unbind_run clears it.
template <class T>
concept BindsRun = requires(const T& transport, std::string run_id) {
  transport.bind_run(run_id);
  transport.unbind_run();
  { transport.current_run_id() } -> std::same_as<std::optional<std::string>>;
};

// The space members of a folder destination, around its 64 MiB reserve.
template <class T>
concept KeepsReserve = requires(T& transport) {
  { transport.available_space() } -> std::same_as<SvcResult<std::uint64_t>>;
  { transport.reserve_intact() } -> std::same_as<bool>;
  { transport.ensure_reserve() } -> std::same_as<SvcResult<void>>;
};

// What the work under a destination's lease does to the room there, which
// the lease's taker states: a folder's reserve (FolderTransport::give_way_for)
// makes way only for work that frees space (a delete of a generation, a
// rebuild of the reclaim watermark), the ways out of a full drive. Never for
// a backup run, whose objects would then take the reserve's room for good;
// nor for a restore, which reads on without its lease at a full drive and
// would only spend the reserve (written again, 64 MiB, at the next opening)
// or leave it to be taken by another writer before a delete needs it.
enum class LeaseWork : std::uint8_t {
  brings_objects,  // a backup run
  reads_only,      // a restore
  frees_space,     // a generation delete, a watermark rebuild
};

}  // namespace qm
