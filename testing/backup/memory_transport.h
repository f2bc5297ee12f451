// MemoryTransport: an in-memory transport double for the backup tests. It
// keeps objects in a map, lists them in byte order or shuffled, makes a
// chosen member fail, counts the calls of each member, and can count and
// discard bodies, so that objects of 2^31 bytes cost no memory.
//
// It checks what every transport checks (bodies above 2^31 bytes are
// refused before the reader is read; a reader of another length than
// declared fails, keeping the old object) and, when built to, needs a bound
// run like the remote transports. A reader's failure is BackupIo "read" and
// a sink's BackupIo "stream", each with the failure's category text.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backup/objects/object_interface.h"
#include "backup/objects/object_key.h"
#include "errors/error.h"
#include "testing/backup/transport_member.h"

namespace qm::testing {

class MemoryTransport {
 public:
  using Member = TransportMember;
  static constexpr std::size_t kMembers = kTransportMembers;

  struct Options {
    // Every member fails with "no backup run is bound to this destination"
    // while no run is bound.
    bool needs_run = false;
    // Bodies are read and counted, not kept: head and list answer their
    // sizes, get fails as unavailable and get_to_sink delivers nothing.
    bool discard_bodies = false;
  };

  MemoryTransport() = default;
  explicit MemoryTransport(Options options) : options_(options) {}

  SvcResult<std::vector<std::uint8_t>> get(const ObjectKey& key);
  SvcResult<void> put(const ObjectKey& key, std::span<const std::uint8_t> body);
  SvcResult<std::optional<ObjectMeta>> head(const ObjectKey& key);
  SvcResult<std::vector<ObjectMeta>> list(std::string_view prefix);
  SvcResult<void> delete_object(const ObjectKey& key);
  // Hands the body to the sink in pieces (64 KiB unless sink_pieces_of).
  SvcResult<std::uint64_t> get_to_sink(const ObjectKey& key, ByteSink& sink);
  SvcResult<void> put_stream(const ObjectKey& key, ByteReader& reader,
                             std::uint64_t declared_length);

  void bind_run(std::string run_id) const;
  void unbind_run() const;
  std::optional<std::string> current_run_id() const;

  // From now on `member` answers `error` without doing anything.
  void fail(Member member, SvcFileError error) { failures_[index(member)] = std::move(error); }
  void heal() { failures_ = {}; }
  // Listings in a random order from `seed`, as a remote service may give.
  void shuffle_listings(unsigned seed) { shuffle_ = std::mt19937(seed); }
  void sink_pieces_of(std::size_t piece) { sink_piece_ = piece; }

  // Calls of `member`, counted whether they succeed or fail; and every call
  // that got past the run check, as the requests a remote transport sent.
  int calls(Member member) const { return calls_[index(member)]; }
  std::uint64_t requests() const { return requests_; }
  // The stored bytes of `key` (empty when absent or discarded) and its size.
  std::string stored(std::string_view key) const;
  std::optional<std::uint64_t> stored_size(std::string_view key) const;
  // Stores `bytes` under `key` as they are, as if another writer had.
  void plant(std::string key, std::string bytes);

 private:
  struct Object {
    std::string bytes;  // empty when discarded
    std::uint64_t size = 0;
  };

  static std::size_t index(Member member) { return static_cast<std::size_t>(member); }
  // Counts the call and answers the injected failure or the missing run.
  SvcResult<void> enter(Member member);

  Options options_;
  std::map<std::string, Object> objects_;
  std::array<std::optional<SvcFileError>, kMembers> failures_{};
  std::array<int, kMembers> calls_{};
  std::uint64_t requests_ = 0;
  std::optional<std::mt19937> shuffle_;
  std::size_t sink_piece_ = 65'536;
  mutable std::mutex run_mutex_;
  mutable std::optional<std::string> run_id_;
};

static_assert(BackupTransport<MemoryTransport>);
static_assert(DeletesObjects<MemoryTransport>);
static_assert(BindsRun<MemoryTransport>);

}  // namespace qm::testing
