#include "backup/format/lease.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "backup/format/held_lease.h"
#include "backup/objects/errors/destination.h"
#include "testing/backup/memory_transport.h"
#include "testing/backup/scripted_transport.h"
#include "testing/test_support.h"

namespace qm::backup::lease_test {

std::optional<Lease> parse(std::string_view text) {
  return Lease::parse(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// A lease that names no holder, as a writer that knows only the run and the
// time leaves it.
Lease plain_lease(std::string run_id, std::uint64_t acquired_at) {
  Lease lease;
  lease.run_id = std::move(run_id);
  lease.acquired_at = acquired_at;
  return lease;
}

TEST(LeaseRecord, BodyIsCompactAndExact) {
  EXPECT_EQ(Lease::to_json("r", 1'700'000'000).value(),
            R"({"run_id":"r","acquired_at":1700000000})");
  EXPECT_EQ(Lease::to_json("a\"b\\c", 0).value(), R"({"run_id":"a\"b\\c","acquired_at":0})");
  // The holder's members follow, when the holder names its computer.
  EXPECT_EQ(Lease::to_json("r", 7, LeaseHolder{"m\"1", {42, 99}}).value(),
            R"({"run_id":"r","acquired_at":7,"machine_id":"m\"1","pid":42,"pid_started":99})");
  EXPECT_EQ(Lease::to_json("r", 7, LeaseHolder{std::nullopt, {42, 99}}).value(),
            R"({"run_id":"r","acquired_at":7})");
  const auto bad = Lease::to_json("r\xff", 1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(), "backup failed during lease: invalid UTF-8 in field `run_id`");
}

TEST(LeaseRecord, ReadsOneObjectOrNothing) {
  const struct {
    std::string_view text;
    std::optional<Lease> want;
  } cases[] = {
      {R"({"run_id":"r","acquired_at":5})", plain_lease("r", 5)},
      {R"({"acquired_at":5,"run_id":"r"})", plain_lease("r", 5)},
      {R"( {"x":{"y":[]},"acquired_at":5,"run_id":"r","z":null} )", plain_lease("r", 5)},
      {R"({"run_id":"r","acquired_at":5,"machine_id":"m","pid":3,"pid_started":4})",
       Lease{"r", 5, "m", 3, 4}},
      {"not json", std::nullopt},
      {"", std::nullopt},
      {R"({"run_id":"r"})", std::nullopt},
      {R"({"run_id":"r","acquired_at":-1})", std::nullopt},
      {R"({"run_id":"r","acquired_at":1.5})", std::nullopt},
      {R"({"run_id":"r","acquired_at":"5"})", std::nullopt},
      {R"({"run_id":"r","acquired_at":5,"run_id":"s"})", std::nullopt},
      {R"(["r",5])", std::nullopt},
      {R"({"run_id":"r","acquired_at":5} x)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.text), c.want) << c.text;
}

TEST(LeaseRecord, AgeAndLiveness) {
  const Lease lease = plain_lease("r", 10'000);
  EXPECT_EQ(lease.age_secs(10'000 + 3599), 3599u);
  EXPECT_TRUE(lease.live(10'000 + 3599));
  EXPECT_FALSE(lease.live(10'000 + 3600));
  EXPECT_EQ(lease.age_secs(10'000 - 3600), 0u);  // in the future
  EXPECT_TRUE(lease.live(0));                    // a clock before 1970
}

// Only absence is "no lease"; any other failed get leaves it unknown.
TEST(LeaseRecord, ReadStoredTellsAbsenceFromFailure) {
  using Got = SvcResult<std::vector<std::uint8_t>>;
  EXPECT_EQ(lease::read_stored(Got(std::unexpected(svc_error::DestinationObjectMissing{".lease"})))
                .value(),
            std::nullopt);
  const auto unavailable =
      lease::read_stored(Got(std::unexpected(svc_error::DestinationUnavailable{"timeout"})));
  ASSERT_FALSE(unavailable.has_value());
  EXPECT_NE(unavailable.error().get<svc_error::DestinationUnavailable>(), nullptr);
  EXPECT_EQ(lease::read_stored(Got(std::vector<std::uint8_t>{'{'})).value(), std::nullopt);
}

// A get that fails for another reason than absence says nothing about the
// lease: nothing is overwritten or deleted, and a reclaim asking first is
// skipped.
TEST(Lease, AnUnreadableDestinationLeavesTheLeaseAlone) {
  using Member = qm::testing::MemoryTransport::Member;
  qm::testing::MemoryTransport memory;
  qm::testing::ManualClock clock(std::chrono::system_clock::time_point{} +
                                 std::chrono::seconds(1'800'000'000));
  const std::string body = Lease::to_json("other", 1'700'000'000).value();  // stale
  memory.plant(".lease", body);
  memory.fail(Member::Get, svc_error::DestinationUnavailable{"timeout"});

  auto taken = lease::acquire(memory, "mine", clock);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().display(), "backup destination is unavailable: timeout");
  EXPECT_EQ(memory.calls(Member::Put), 0);
  lease::release(memory, "mine");
  EXPECT_EQ(memory.calls(Member::Delete), 0);
  EXPECT_TRUE(lease::held_by_other(memory, "mine", clock));
  EXPECT_EQ(memory.stored(".lease"), body);

  // Once the get answers, the stale lease is seen for what it is.
  memory.heal();
  EXPECT_FALSE(lease::held_by_other(memory, "mine", clock));
}

// Release with no lease still issues the delete; a put's failure is
// acquire's answer.
TEST(Lease, ReleaseDeletesAndAcquireAnswersThePut) {
  using Member = qm::testing::MemoryTransport::Member;
  qm::testing::MemoryTransport memory;
  lease::release(memory, "mine");
  EXPECT_EQ(memory.calls(Member::Delete), 1);

  memory.fail(Member::Put, svc_error::DestinationUnavailable{"connection"});
  auto taken = lease::acquire(memory, "mine");
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().display(), "backup destination is unavailable: connection");
}

// A run id stays live while any of its entries is kept, moved or not.
TEST(LiveRuns, ARunIsLiveWhileAnEntryIsKept) {
  LiveRuns runs;
  auto first = runs.enter("run");
  auto second = runs.enter("run");
  EXPECT_TRUE(runs.live("run"));
  EXPECT_FALSE(runs.live("other"));
  first.reset();
  EXPECT_TRUE(runs.live("run"));
  LiveRuns::Entry moved = std::move(second);
  second.reset();  // moved from: holds nothing
  EXPECT_TRUE(runs.live("run"));
  moved = LiveRuns::Entry();
  EXPECT_FALSE(runs.live("run"));
}

// A held lease's run is live in this process: another run of it is
// refused. Once a release that could not delete it has passed, the lease is
// nobody's, and the next run of this process takes it over at once.
TEST(Lease, AHeldLeaseLeftBehindGivesWayToTheNextRunOfThisProcess) {
  if (!LeaseHolder::current().machine_id) GTEST_SKIP() << "this computer has no identity";
  using Member = qm::testing::MemoryTransport::Member;
  qm::testing::MemoryTransport memory;
  auto held = HeldLease<qm::testing::MemoryTransport>::take(memory, "first");
  ASSERT_TRUE(held.has_value()) << held.error().debug();
  EXPECT_TRUE(LiveRuns::live_here("first"));
  auto refused = HeldLease<qm::testing::MemoryTransport>::take(memory, "second");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<svc_error::DestinationLeaseHeld>()) << refused.error().debug();
  EXPECT_FALSE(LiveRuns::live_here("second"));

  memory.fail(Member::Get, svc_error::DestinationUnavailable{"connection"});
  held->release();
  memory.heal();
  EXPECT_FALSE(LiveRuns::live_here("first"));
  EXPECT_TRUE(parse(memory.stored(".lease")).has_value()) << "the lease was deleted";
  EXPECT_FALSE(lease::held_by_other(memory, "second"));
  auto next = HeldLease<qm::testing::MemoryTransport>::take(memory, "second");
  ASSERT_TRUE(next.has_value()) << next.error().debug();
  EXPECT_EQ(parse(memory.stored(".lease"))->run_id, "second");
}

// A take whose put answered a failure after the lease landed leaves it for
// release_if_named. Between its read and its delete the run stays live, so
// another run of this process that tries to take the lease then is refused
// rather than taking it over, only to have its own lease deleted.
TEST(Lease, ARunStaysLiveWhileItsFailedTakeIsReleased) {
  if (!LeaseHolder::current().machine_id) GTEST_SKIP() << "this computer has no identity";
  using Member = qm::testing::TransportMember;
  qm::testing::MemoryTransport memory;
  qm::testing::ScriptedTransport<qm::testing::MemoryTransport&> scripted(memory);
  scripted.fail_after_call(Member::Put, 1, svc_error::DestinationUnavailable{"timeout"});
  using Held = HeldLease<qm::testing::ScriptedTransport<qm::testing::MemoryTransport&>>;
  auto taken = Held::take(scripted, "first");
  ASSERT_FALSE(taken.has_value());
  ASSERT_EQ(parse(memory.stored(".lease"))->run_id, "first") << "the put landed";

  std::optional<SvcResult<void>> other;
  scripted.before_call(Member::Delete, 1, [&] { other = lease::acquire(memory, "second"); });
  lease::release_if_named(scripted, "first");
  ASSERT_TRUE(other.has_value()) << "the release deleted nothing";
  ASSERT_FALSE(other->has_value());
  EXPECT_TRUE(other->error().is<svc_error::DestinationLeaseHeld>()) << other->error().debug();
  EXPECT_FALSE(LiveRuns::live_here("first"));
  EXPECT_FALSE(parse(memory.stored(".lease")).has_value()) << "a lease is left";
}

// Which failures of a refresh are on the line, read from their cause: the
// exchange's failures on its way, an object store's SlowDown, 429 or 5xx,
// a folder's time-out or I/O error. A lease found lost or taken, another
// kind of error, a cause that is not the line's, and one told in words
// alone (however they read) end the work at once.
TEST(LeaseRefresh, OnlyAFailureOnTheLineIsTriedAgain) {
  using svc_error::DestinationUnavailable;
  using svc_error::ObjectStoreRefusal;
  using svc_error::RefusedStatus;
  const struct {
    std::string name;
    SvcFileError failure;
    bool retried;
  } cases[] = {
      {"time-out", DestinationUnavailable{"timeout", TransportErrorKind::Timeout}, true},
      {"deadline", DestinationUnavailable{"x", TransportErrorKind::DeadlineExceeded}, true},
      {"connection", DestinationUnavailable{"x", TransportErrorKind::Connection}, true},
      {"short read", DestinationUnavailable{"x", TransportErrorKind::ShortRead}, true},
      {"stream cut", DestinationUnavailable{"x", TransportErrorKind::StreamInterrupted}, true},
      {"insecure endpoint", DestinationUnavailable{"x", TransportErrorKind::EndpointInsecure},
       false},
      {"invalid endpoint", DestinationUnavailable{"x", TransportErrorKind::EndpointInvalid}, false},
      {"certificate", DestinationUnavailable{"x", TransportErrorKind::CertificateNotPinned}, false},
      {"redirect", DestinationUnavailable{"x", TransportErrorKind::RedirectRefused}, false},
      {"method", DestinationUnavailable{"x", TransportErrorKind::MethodUnsupported}, false},
      {"too large", DestinationUnavailable{"x", TransportErrorKind::ResponseTooLarge}, false},
      {"store slow down", DestinationUnavailable{"s3_slow_down", ObjectStoreRefusal{503, true}},
       true},
      {"slow down on a 400", DestinationUnavailable{"x", ObjectStoreRefusal{400, true}}, true},
      {"store 429", DestinationUnavailable{"x", ObjectStoreRefusal{429}}, true},
      {"store 500", DestinationUnavailable{"x", ObjectStoreRefusal{500}}, true},
      {"store 504", DestinationUnavailable{"x", ObjectStoreRefusal{504}}, true},
      {"store access denied", DestinationUnavailable{"s3_access_denied", ObjectStoreRefusal{403}},
       false},
      {"store 404 bucket", DestinationUnavailable{"x", ObjectStoreRefusal{404}}, false},
      {"host 500", DestinationUnavailable{"host_failed", RefusedStatus{500}}, false},
      {"host 503", DestinationUnavailable{"host_not_a_destination", RefusedStatus{503}}, false},
      {"folder time-out", DestinationUnavailable{"x", IoErrorKind::TimedOut}, true},
      {"folder EIO", DestinationUnavailable{"x", io_error_kind_of_errno(EIO)}, true},
      {"share handle", DestinationUnavailable{"x", IoErrorKind::StaleNetworkFileHandle}, true},
      {"share reset", DestinationUnavailable{"x", IoErrorKind::ConnectionReset}, true},
      {"share down", DestinationUnavailable{"x", IoErrorKind::NetworkDown}, true},
      {"interrupted", DestinationUnavailable{"x", IoErrorKind::Interrupted}, true},
      {"full volume", DestinationUnavailable{"x", IoErrorKind::StorageFull}, false},
      {"quota", DestinationUnavailable{"x", IoErrorKind::FilesystemQuotaExceeded}, false},
      {"permission", DestinationUnavailable{"x", IoErrorKind::PermissionDenied}, false},
      {"read-only", DestinationUnavailable{"x", IoErrorKind::ReadOnlyFilesystem}, false},
      {"not found", DestinationUnavailable{"x", IoErrorKind::NotFound}, false},
      {"no memory", DestinationUnavailable{"x", IoErrorKind::OutOfMemory}, false},
      {"words alone", DestinationUnavailable{"timeout"}, false},
      {"slow down in words", DestinationUnavailable{"s3_slow_down"}, false},
      {"lost to another run", lease::lost(plain_lease("another-run", 5)), false},
      {"lost, none there", lease::lost(std::nullopt), false},
      {"taken", svc_error::DestinationLeaseHeld{"another-run", 3}, false},
      {"no room", svc_error::DestinationInsufficientSpace{10, 5}, false},
      {"missing", svc_error::DestinationObjectMissing{".lease"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lease::refresh_may_retry(c.failure), c.retried) << c.name;
  }
}

// The refresh before a commit, over a store whose lease requests the test
// scripts: a failure on the line is tried again after a short pause, each
// pause longer, a few seconds in all; a lease found taken, or a failure
// not on the line, ends it with no pause and nothing written.
TEST(LeaseRefresh, TheRefreshBeforeACommitTriesTheLineAgainBriefly) {
  using Member = qm::testing::TransportMember;
  using Scripted = qm::testing::ScriptedTransport<qm::testing::MemoryTransport&>;
  using std::chrono::milliseconds;
  const SvcFileError cut =
      svc_error::DestinationUnavailable{"connection", TransportErrorKind::Connection};
  const SvcFileError busy =
      svc_error::DestinationUnavailable{"s3_slow_down", svc_error::ObjectStoreRefusal{503, true}};
  const SvcFileError refused =
      svc_error::DestinationUnavailable{"permission denied", IoErrorKind::PermissionDenied};
  const struct {
    std::string name;
    std::function<void(Scripted&, qm::testing::MemoryTransport&)> script;
    bool held;
    std::vector<milliseconds> pauses;
    std::string failure;  // the debug form the refresh ends with, when it fails
  } cases[] = {
      {"a put cut once",
       [&](Scripted& s, qm::testing::MemoryTransport&) {
         s.fail_call(Member::Put, 2, cut);  // the take's put was the first
       },
       true,
       {milliseconds(500)},
       ""},
      {"a get throttled twice",
       [&](Scripted& s, qm::testing::MemoryTransport&) {
         s.fail_call(Member::Get, 2, busy);  // the take's get was the first
         s.fail_call(Member::Get, 3, busy);
       },
       true,
       {milliseconds(500), milliseconds(1'500)},
       ""},
      {"the line down throughout",
       [&](Scripted& s, qm::testing::MemoryTransport&) { s.fail_every_call(cut); },
       false,
       {milliseconds(500), milliseconds(1'500), milliseconds(4'000)},
       cut.debug()},
      {"a refusal of the folder",
       [&](Scripted& s, qm::testing::MemoryTransport&) { s.fail_call(Member::Put, 2, refused); },
       false,
       {},
       refused.debug()},
      {"another run's lease",
       [&](Scripted&, qm::testing::MemoryTransport& m) {
         m.plant(".lease", Lease::to_json("another-run", 7).value());
       },
       false,
       {},
       lease::lost(plain_lease("another-run", 7)).debug()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qm::testing::MemoryTransport memory;
    Scripted scripted(memory);
    qm::testing::ManualClock clock(std::chrono::system_clock::now());
    std::vector<milliseconds> pauses;
    LeaseTiming timing{&clock};
    timing.pause = [&](milliseconds pause) {
      pauses.push_back(pause);
      clock.advance(pause);
    };
    auto held = HeldLease<Scripted>::take(scripted, "mine", timing);
    ASSERT_TRUE(held.has_value()) << held.error().debug();
    c.script(scripted, memory);
    const int puts_before = memory.calls(Member::Put);
    auto refreshed = held->refresh_with_retries();
    EXPECT_EQ(refreshed.has_value(), c.held);
    EXPECT_EQ(pauses, c.pauses);
    if (c.held) {
      EXPECT_EQ(parse(memory.stored(".lease"))->run_id, "mine");
      continue;
    }
    ASSERT_FALSE(refreshed.has_value());
    EXPECT_EQ(refreshed.error().debug(), c.failure);
    if (c.name == "another run's lease") {
      EXPECT_EQ(memory.calls(Member::Put), puts_before) << "a lease found taken was written over";
      EXPECT_EQ(parse(memory.stored(".lease"))->run_id, "another-run");
    }
    scripted.fail_every_call(std::nullopt);
  }
}

}  // namespace qm::backup::lease_test
