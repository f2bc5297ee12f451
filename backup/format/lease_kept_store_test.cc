// LeaseKeptStore: the transfers of a command under its lease keep the
// lease, on a clock the test moves.
#include "backup/format/lease_kept_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backup/format/lease.h"
#include "backup/objects/errors/destination.h"
#include "testing/backup/memory_transport.h"
#include "testing/backup/scripted_transport.h"
#include "testing/backup/streams.h"
#include "testing/test_support.h"

namespace qm::backup::lease_kept_store_test {

using Memory = qm::testing::MemoryTransport;
using Scripted = qm::testing::ScriptedTransport<Memory&>;
using Member = qm::testing::TransportMember;
using Kept = LeaseKeptStore<Scripted, Scripted>;
using std::chrono::minutes;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

const ObjectKey& blob_key() {
  static const ObjectKey key = ObjectKey::parse("blobs/ab/blob").value();
  return key;
}

// A store under a lease of "mine", refreshed every 10 minutes of a clock
// that stands still until the test moves it.
class LeaseKeptStoreTest : public ::testing::Test {
 protected:
  LeaseKeptStoreTest() : scripted_(memory_), kept_(scripted_) {}

  void SetUp() override {
    auto held = HeldLease<Scripted>::take(scripted_, "mine", {&clock_, minutes(10)});
    ASSERT_TRUE(held.has_value()) << held.error().debug();
    kept_.hold(std::move(*held));
  }

  // When the stored lease says it was taken or last refreshed, and by whom.
  std::optional<Lease> stored_lease() const {
    const std::string body = memory_.stored(std::string(Lease::kObjectKey));
    return Lease::parse(bytes_of(body));
  }
  std::uint64_t now() const { return static_cast<std::uint64_t>(unix_seconds(clock_)); }
  // Another run's lease put in place of "mine".
  void taken_by_other() {
    auto body = Lease::to_json("another-run", now());
    ASSERT_TRUE(body.has_value());
    ASSERT_TRUE(memory_.put(lease::object_key(), bytes_of(*body)).has_value());
  }

  qm::testing::ManualClock clock_{std::chrono::system_clock::now()};
  Memory memory_;
  Scripted scripted_;
  Kept kept_;
};

// Each kind of request through the store, once the refresh is due,
// refreshes the lease before it reaches the destination; before then it
// writes nothing.
TEST_F(LeaseKeptStoreTest, EachRequestRefreshesTheLeaseOnceItIsDue) {
  ASSERT_TRUE(kept_.put(blob_key(), bytes_of("body")).has_value());
  const struct {
    std::string_view name;
    std::function<bool(Kept&)> request;
  } requests[] = {
      {"put", [](Kept& k) { return k.put(blob_key(), bytes_of("body")).has_value(); }},
      {"get", [](Kept& k) { return k.get(blob_key()).has_value(); }},
      {"put_stream",
       [](Kept& k) {
         SpanReader reader(bytes_of("body"));
         return k.put_stream(blob_key(), reader, 4).has_value();
       }},
      {"get_to_sink",
       [](Kept& k) {
         qm::testing::TestSink sink;
         return k.get_to_sink(blob_key(), sink).has_value();
       }},
      {"head", [](Kept& k) { return k.head(blob_key()).has_value(); }},
      {"list", [](Kept& k) { return k.list("blobs/").has_value(); }},
  };
  for (const auto& request : requests) {
    SCOPED_TRACE(request.name);
    const std::uint64_t before = stored_lease()->acquired_at;
    clock_.advance(minutes(9));
    ASSERT_TRUE(request.request(kept_));
    EXPECT_EQ(stored_lease()->acquired_at, before) << "refreshed before it was due";
    clock_.advance(minutes(2));
    ASSERT_TRUE(request.request(kept_));
    EXPECT_EQ(stored_lease()->acquired_at, now()) << "not refreshed once due";
  }
}

// Another run's lease found at a due refresh: the request answers the lost
// lease and never reaches the destination, and every later one answers the
// same; the other run's lease stays.
TEST_F(LeaseKeptStoreTest, ALeaseTakenByAnotherRunEndsTheWork) {
  taken_by_other();
  clock_.advance(minutes(11));
  const int puts = memory_.calls(Member::Put);
  for (int i = 0; i < 2; ++i) {
    auto put = kept_.put(blob_key(), bytes_of("body"));
    ASSERT_FALSE(put.has_value());
    const auto* lost = put.error().get<svc_error::BackupIo>();
    ASSERT_NE(lost, nullptr) << put.error().debug();
    EXPECT_EQ(lost->step, "lease");
    EXPECT_NE(lost->reason.find("another-run"), std::string::npos) << lost->reason;
  }
  EXPECT_EQ(memory_.calls(Member::Put), puts) << "a put reached the destination";
  EXPECT_EQ(stored_lease()->run_id, "another-run");
}

// A refresh whose exchange failed (the lease's get cut off on the line)
// passes, and is tried again at each later request, until half the lease's
// lifetime has gone by since it was last written: then it ends the work
// with the exchange's error.
TEST_F(LeaseKeptStoreTest, ARefreshFailingOnTheLineIsTriedAgainForHalfALifetime) {
  const svc_error::DestinationUnavailable cut{.reason = "connection",
                                              .cause = TransportErrorKind::Connection};
  const std::uint64_t taken = stored_lease()->acquired_at;
  clock_.advance(minutes(11));
  memory_.fail(Member::Get, cut);
  ASSERT_TRUE(kept_.head(blob_key()).has_value()) << "one failed refresh ended the work";
  clock_.advance(minutes(18));  // 29 minutes since the lease was written
  ASSERT_TRUE(kept_.head(blob_key()).has_value());
  EXPECT_EQ(stored_lease()->acquired_at, taken);
  memory_.heal();
  ASSERT_TRUE(kept_.head(blob_key()).has_value());
  EXPECT_EQ(stored_lease()->acquired_at, now()) << "the refresh was not tried again";

  memory_.fail(Member::Get, cut);
  clock_.advance(minutes(29));
  ASSERT_TRUE(kept_.head(blob_key()).has_value());
  clock_.advance(minutes(1));  // half the lifetime since the last write
  for (int i = 0; i < 2; ++i) {
    auto head = kept_.head(blob_key());
    ASSERT_FALSE(head.has_value());
    const auto* unavailable = head.error().get<svc_error::DestinationUnavailable>();
    ASSERT_NE(unavailable, nullptr) << head.error().debug();
    EXPECT_EQ(unavailable->cause, svc_error::UnavailableCause{TransportErrorKind::Connection});
  }
}

// A refresh that failed otherwise than on the line ends the work at once:
// a refusal the destination answered, a failure of a folder's files.
TEST_F(LeaseKeptStoreTest, ARefreshFailingOtherwiseEndsTheWorkAtOnce) {
  const SvcFileError failures[] = {
      svc_error::DestinationUnavailable{.reason = "host_failed",
                                        .cause = svc_error::RefusedStatus{500}},
      svc_error::DestinationUnavailable{.reason = "permission denied",
                                        .cause = IoErrorKind::PermissionDenied},
  };
  for (const SvcFileError& failure : failures) {
    SCOPED_TRACE(failure.debug());
    kept_.release();
    auto held = HeldLease<Scripted>::take(scripted_, "mine", {&clock_, minutes(10)});
    ASSERT_TRUE(held.has_value()) << held.error().debug();
    kept_.hold(std::move(*held));
    clock_.advance(minutes(11));
    memory_.fail(Member::Put, failure);
    auto head = kept_.head(blob_key());
    memory_.heal();
    ASSERT_FALSE(head.has_value());
    EXPECT_EQ(head.error().debug(), failure.debug());
  }
}

// Without a lease held, before it or after its release, the requests are
// the inner store's own: nothing refreshed, nothing refused.
TEST_F(LeaseKeptStoreTest, WithoutALeaseTheRequestsRunAlone) {
  kept_.release();
  EXPECT_FALSE(stored_lease().has_value()) << "the release left the lease";
  EXPECT_EQ(kept_.lease(), nullptr);
  taken_by_other();
  clock_.advance(minutes(11));
  ASSERT_TRUE(kept_.put(blob_key(), bytes_of("body")).has_value());
  auto got = kept_.get(blob_key());
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  EXPECT_EQ(std::string(got->begin(), got->end()), "body");
  EXPECT_EQ(stored_lease()->run_id, "another-run");
}

}  // namespace qm::backup::lease_kept_store_test
