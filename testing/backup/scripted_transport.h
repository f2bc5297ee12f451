// ScriptedTransport: a wrapper over any real transport (the folder, the
// object store, the paired host, or the envelope over one of them) that
// lets a test script what the code under test meets: the n-th call of a
// member fails, before it reaches the wrapped transport or after it did its
// work there, every call fails for a while, another writer acts just
// before or just after the n-th call of a member, listings come back in
// reverse order. It counts the calls of each member. Everything else goes
// to the wrapped transport unchanged. A ScriptedDestination puts a test
// destination's transport behind one.
//
//   ScriptedTransport<FolderTransport&> scripted(folder);
//   scripted.fail_call(TransportMember::Get, 3, svc_error::DestinationUnavailable{"down"});
//   scripted.fail_after_call(TransportMember::Put, 2, svc_error::DestinationUnavailable{"late"});
//   scripted.before_call(TransportMember::Get, 2, [&] { /* the other writer */ });
//   scripted.after_call(TransportMember::Put, 2, [&] { /* the other writer */ });
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "backup/objects/object_interface.h"
#include "backup/objects/object_key.h"
#include "errors/error.h"
#include "testing/backup/transport_member.h"

namespace qm::testing {

// `Inner` is a transport type, owned, or a reference to one, borrowed.
template <class Inner>
  requires BackupTransport<std::remove_reference_t<Inner>>
class ScriptedTransport {
 public:
  using Member = TransportMember;

  explicit ScriptedTransport(Inner inner) : inner_(std::forward<Inner>(inner)) {}

  // The `call`-th call of `member` (counting from 1 since construction)
  // answers `error` without reaching the wrapped transport.
  void fail_call(Member member, int call, SvcFileError error) {
    cues_.push_back({member, call, std::move(error), {}});
  }
  // The `call`-th call of `member` reaches the wrapped transport and, once
  // it is done there, answers `error` whatever it did: a store that wrote
  // and whose answer was lost (a time-out).
  void fail_after_call(Member member, int call, SvcFileError error) {
    cues_.push_back({member, call, std::move(error), {}, /*after=*/true});
  }
  // `action` runs just before the `call`-th call of `member` goes on.
  void before_call(Member member, int call, std::function<void()> action) {
    cues_.push_back({member, call, std::nullopt, std::move(action)});
  }
  // `action` runs once the `call`-th call of `member` is done at the
  // wrapped transport, before its answer goes back.
  void after_call(Member member, int call, std::function<void()> action) {
    cues_.push_back({member, call, std::nullopt, std::move(action), /*after=*/true});
  }
  // Every call from now on answers `error` (an outage) until this is
  // called with none; the counts go on.
  void fail_every_call(std::optional<SvcFileError> error) { outage_ = std::move(error); }
  // Listings from now on in the reverse of the wrapped transport's order.
  void reverse_listings() { reverse_ = true; }
  // The folder's free space from now on answered as `bytes`.
  void answer_available_space(std::uint64_t bytes) { available_ = bytes; }

  int calls(Member member) const { return calls_[static_cast<std::size_t>(member)]; }
  auto& inner() { return inner_; }

  SvcResult<std::vector<std::uint8_t>> get(const ObjectKey& key) {
    return pass(Member::Get, [&] { return inner_.get(key); });
  }
  SvcResult<void> put(const ObjectKey& key, std::span<const std::uint8_t> body) {
    return pass(Member::Put, [&] { return inner_.put(key, body); });
  }
  SvcResult<std::optional<ObjectMeta>> head(const ObjectKey& key) {
    return pass(Member::Head, [&] { return inner_.head(key); });
  }
  SvcResult<std::vector<ObjectMeta>> list(std::string_view prefix) {
    return pass(Member::List, [&] {
      auto listing = inner_.list(prefix);
      if (listing && reverse_) std::ranges::reverse(*listing);
      return listing;
    });
  }
  SvcResult<std::uint64_t> get_to_sink(const ObjectKey& key, ByteSink& sink) {
    return pass(Member::GetToSink, [&] { return inner_.get_to_sink(key, sink); });
  }
  SvcResult<void> put_stream(const ObjectKey& key, ByteReader& reader, std::uint64_t declared) {
    return pass(Member::PutStream, [&] { return inner_.put_stream(key, reader, declared); });
  }
  SvcResult<void> delete_object(const ObjectKey& key)
    requires DeletesObjects<std::remove_reference_t<Inner>>
  {
    return pass(Member::Delete, [&] { return inner_.delete_object(key); });
  }

  // Passed through uncounted: the run binding, the folder's reserve and its
  // sweep once the lease is taken (lease.h).
  void bind_run(std::string run_id) const
    requires BindsRun<std::remove_reference_t<Inner>>
  {
    inner_.bind_run(std::move(run_id));
  }
  void unbind_run() const
    requires BindsRun<std::remove_reference_t<Inner>>
  {
    inner_.unbind_run();
  }
  std::optional<std::string> current_run_id() const
    requires BindsRun<std::remove_reference_t<Inner>>
  {
    return inner_.current_run_id();
  }
  SvcResult<std::uint64_t> available_space()
    requires KeepsReserve<std::remove_reference_t<Inner>>
  {
    if (available_) return *available_;
    return inner_.available_space();
  }
  bool reserve_intact()
    requires KeepsReserve<std::remove_reference_t<Inner>>
  {
    return inner_.reserve_intact();
  }
  SvcResult<void> ensure_reserve()
    requires KeepsReserve<std::remove_reference_t<Inner>>
  {
    return inner_.ensure_reserve();
  }
  const std::filesystem::path& root() const
    requires KeepsReserve<std::remove_reference_t<Inner>>
  {
    return inner_.root();
  }
  void sweep_stale_temporaries()
    requires requires(std::remove_reference_t<Inner>& inner) { inner.sweep_stale_temporaries(); }
  {
    inner_.sweep_stale_temporaries();
  }

 private:
  struct Cue {
    Member member;
    int call;
    std::optional<SvcFileError> failure;
    std::function<void()> action;
    bool after = false;  // acted on once the call was made
  };
  // What a call meets: a failure instead of it, or the cues for once it is
  // made.
  struct Verdict {
    std::optional<SvcFileError> instead;
    std::vector<const Cue*> after;
  };

  // Counts the call, runs the actions cued before it, answers its failure.
  Verdict enter(Member member) {
    const int call = ++calls_[static_cast<std::size_t>(member)];
    Verdict verdict;
    for (const Cue& cue : cues_) {
      if (cue.member != member || cue.call != call) continue;
      if (cue.after) {
        verdict.after.push_back(&cue);
        continue;
      }
      if (cue.action) cue.action();
      if (cue.failure) return {cue.failure, {}};
    }
    if (outage_) return {outage_, {}};
    return verdict;
  }

  // The call of `member` that `reach` makes, as the script has it.
  template <class Reach>
  auto pass(Member member, Reach reach) -> decltype(reach()) {
    const Verdict verdict = enter(member);
    if (verdict.instead) return std::unexpected(*verdict.instead);
    auto answer = reach();
    std::optional<SvcFileError> failure;
    for (const Cue* cue : verdict.after) {
      if (cue->action) cue->action();
      if (cue->failure && !failure) failure = cue->failure;
    }
    if (failure) return std::unexpected(*failure);
    return answer;
  }

  Inner inner_;
  std::vector<Cue> cues_;
  std::array<int, kTransportMembers> calls_{};
  bool reverse_ = false;
  std::optional<std::uint64_t> available_;
  std::optional<SvcFileError> outage_;
};

namespace scripted_detail {

// The layer a destination's outer script wraps: its transport at a plain
// destination; at a sealed one an envelope of the destination's own over a
// script of the transport beneath, so that what passes under the envelope
// (deletes, the lease, the reclaim's listing) can be scripted too.
template <class Destination, bool kSealed>
struct Layers;

template <class Destination>
struct Layers<Destination, false> {
  using Top = std::remove_reference_t<decltype(std::declval<Destination&>().transport())>;
  explicit Layers(Destination& destination) : top_(destination.transport()) {}
  Top& top() { return top_; }

 private:
  Top& top_;
};

template <class Destination>
struct Layers<Destination, true> {
  using Below = std::remove_reference_t<decltype(std::declval<Destination&>().inner())>;
  using Top =
      decltype(std::declval<Destination&>().seal(std::declval<ScriptedTransport<Below&>&>()));
  explicit Layers(Destination& destination)
      : beneath(destination.inner()), sealed_(destination.seal(beneath)) {}
  Top& top() { return sealed_; }

  ScriptedTransport<Below&> beneath;

 private:
  Top sealed_;
};

}  // namespace scripted_detail

// A destination of the conformance suite's shape (transport(), and inner()
// and seal() when sealed) with its transport behind a script. `plain()` is
// the transport that stores the bytes as they lie: the transport itself at
// a plain destination, the one under the envelope at a sealed one; another
// writer's and a reader's view without the key. `stored()` is the script of
// the layer the engine deletes, lists and leases through
// (destination_kind::stored_objects_of): the outer script at a plain
// destination, the one beneath the envelope at a sealed one.
template <class Destination>
class ScriptedDestination {
 public:
  static constexpr bool kSealed = requires(Destination& d) { d.inner(); };
  using Inner = typename scripted_detail::Layers<Destination, kSealed>::Top;

  ScriptedTransport<Inner&>& transport() { return scripted_; }
  auto& plain() {
    if constexpr (kSealed) {
      return destination_.inner();
    } else {
      return destination_.transport();
    }
  }
  auto& stored() {
    if constexpr (kSealed) {
      return layers_.beneath;
    } else {
      return scripted_;
    }
  }
  Destination& destination() { return destination_; }

 private:
  Destination destination_;
  scripted_detail::Layers<Destination, kSealed> layers_{destination_};
  ScriptedTransport<Inner&> scripted_{layers_.top()};
};

}  // namespace qm::testing
