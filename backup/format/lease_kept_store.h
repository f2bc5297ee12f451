// LeaseKeptStore: the store a command works through while it holds a
// destination's lease, as the envelope is the store of a sealed one. It
// wraps the command's store (`Inner`, the transport or its envelope) and
// offers its data members again; once it holds the lease (`hold`), each put
// and get, streamed or whole, each head and listing, runs kept
// (HeldLease::kept: the lease refreshed when due before the request, and
// from the keeper's thread while it lasts). So every step under the lease keeps it, however long it
// works (a reclaim of thousands of objects over a slow line, a snapshot of
// hundreds of MiB), and a step cannot forget to.
//
// The lease itself is written to `S`, the layer under any envelope that
// stores the objects (lease.h), never through this store. Members that
// carry no body of the data (delete, space, run binding) are not wrapped:
// callers reach them through `inner()`, as below the envelope.
//
// A failure to keep the lease answers in place of the transfer's outcome
// (lease::lost's error when another run took it), and the work stops
// before its next write; a streamed put or get under way when the keeper
// finds it ends at its next piece (StoppingReader, StoppingSink), so that
// nothing more of it moves under another run's lease. Without a lease held
// (before `hold`, after `release`), the members are the inner store's own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "backup/format/held_lease.h"
#include "backup/format/lease.h"
#include "backup/objects/object_interface.h"
#include "backup/objects/object_key.h"
#include "backup/objects/transfer_stop.h"
#include "errors/error.h"

namespace qm {

template <BackupTransport Inner, lease::LeaseStore S>
class LeaseKeptStore {
 public:
  explicit LeaseKeptStore(Inner& inner) : inner_(inner) {}
  LeaseKeptStore(const LeaseKeptStore&) = delete;
  LeaseKeptStore& operator=(const LeaseKeptStore&) = delete;

  // From now on every transfer keeps `lease`, until `release`.
  void hold(HeldLease<S> lease) { lease_.emplace(std::move(lease)); }
  // The lease held, none before `hold` or after `release`.
  HeldLease<S>* lease() { return lease_ ? &*lease_ : nullptr; }
  // The keeper joined and the lease let go (HeldLease::release).
  void release() { lease_.reset(); }

  SvcResult<std::vector<std::uint8_t>> get(const ObjectKey& key) {
    return kept([&] { return inner_.get(key); });
  }
  SvcResult<void> put(const ObjectKey& key, std::span<const std::uint8_t> body) {
    return kept([&] { return inner_.put(key, body); });
  }
  // A streamed transfer ends at its next piece once the keeper has found
  // the lease lost (HeldLease::stop), its sink or body failing there.
  SvcResult<std::uint64_t> get_to_sink(const ObjectKey& key, ByteSink& sink) {
    if (!lease_) return inner_.get_to_sink(key, sink);
    StoppingSink stopping(sink, lease_->stop());
    return kept([&] { return inner_.get_to_sink(key, stopping); });
  }
  SvcResult<void> put_stream(const ObjectKey& key, ByteReader& reader,
                             std::uint64_t declared_length) {
    if (!lease_) return inner_.put_stream(key, reader, declared_length);
    StoppingReader stopping(reader, lease_->stop());
    return kept([&] { return inner_.put_stream(key, stopping, declared_length); });
  }
  SvcResult<std::optional<ObjectMeta>> head(const ObjectKey& key) {
    return kept([&] { return inner_.head(key); });
  }
  SvcResult<std::vector<ObjectMeta>> list(std::string_view prefix) {
    return kept([&] { return inner_.list(prefix); });
  }

  // The wrapped store, for the members that are not wrapped.
  Inner& inner() { return inner_; }

 private:
  template <class F>
  auto kept(F&& transfer) {
    return lease_ ? lease_->kept(transfer) : transfer();
  }

  Inner& inner_;
  std::optional<HeldLease<S>> lease_;
};

}  // namespace qm
