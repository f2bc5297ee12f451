// The ledger of puts in flight: a put is let in only while it fits the
// room less the shares of those before it, and every share goes back
// however its put ends.
#include "host/host_admissions.h"

#include <gtest/gtest.h>

#include <optional>

#include "backup/objects/errors/destination.h"

namespace qm::host_space::host_admissions_test {

SvcResult<std::uint64_t> fixed(std::uint64_t room) { return room; }

TEST(AdmissionLedger, APutFitsTheRoomLessTheSharesInFlight) {
  AdmissionLedger ledger;
  const auto room = [] { return fixed(100); };
  auto first = ledger.admit(60, room);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(ledger.in_flight(), 60u);
  EXPECT_EQ(ledger.left_of(100), 40u);

  const auto refused = ledger.admit(41, room);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().room, 40u) << "the figure a refusal tells";
  EXPECT_FALSE(refused.error().failure.has_value());
  EXPECT_EQ(ledger.in_flight(), 60u) << "a refused put holds nothing";

  std::optional<Admission> second(*ledger.admit(40, room));
  EXPECT_EQ(ledger.left_of(100), 0u);
  EXPECT_FALSE(ledger.admit(1, room).has_value());
  second.reset();
  EXPECT_EQ(ledger.in_flight(), 60u);
  {
    const Admission moved = std::move(*first);
    EXPECT_EQ(ledger.in_flight(), 60u) << "a moved share is held once";
  }
  EXPECT_EQ(ledger.in_flight(), 0u);
  EXPECT_TRUE(ledger.admit(100, room).has_value());
  EXPECT_EQ(ledger.in_flight(), 0u);
}

// A put's bytes that landed on the disk leave its share, never more than
// the share, and the rest goes back when it ends.
TEST(AdmissionLedger, BytesThatLandedLeaveTheShare) {
  AdmissionLedger ledger;
  std::optional<Admission> put(*ledger.admit(60, [] { return fixed(100); }));
  put->landed(25);
  EXPECT_EQ(ledger.in_flight(), 35u);
  put->landed(50);
  EXPECT_EQ(ledger.in_flight(), 0u) << "no more than its share";
  put->landed(1);
  put.reset();
  EXPECT_EQ(ledger.in_flight(), 0u);

  put.emplace(*ledger.admit(10, [] { return fixed(100); }));
  put->landed(4);
  put.reset();
  EXPECT_EQ(ledger.in_flight(), 0u) << "the rest given back at its end";
}

// A share following the running count its file's writer tells: each count
// leaves the share what is new since the last, and nothing twice.
TEST(AdmissionLedger, TheShareFollowsTheWrittenCount) {
  AdmissionLedger ledger;
  std::optional<Admission> put(*ledger.admit(200, [] { return fixed(300); }));
  const struct {
    std::uint64_t written;
    std::uint64_t in_flight;
  } steps[] = {{64, 136}, {64, 136}, {128, 72}, {100, 72}, {200, 0}, {250, 0}};
  for (const auto& step : steps) {
    put->landed_so_far(step.written);
    EXPECT_EQ(ledger.in_flight(), step.in_flight) << "at " << step.written << " written";
  }
  put.reset();
  EXPECT_EQ(ledger.in_flight(), 0u);

  std::optional<Admission> next(*ledger.admit(100, [] { return fixed(300); }));
  next->landed_so_far(30);
  std::optional<Admission> carried(std::move(*next));
  next.reset();
  carried->landed_so_far(30);
  EXPECT_EQ(ledger.in_flight(), 70u) << "a moved share keeps its count";
  carried->landed_so_far(40);
  EXPECT_EQ(ledger.in_flight(), 60u);
  carried.reset();
  EXPECT_EQ(ledger.in_flight(), 0u);
}

TEST(AdmissionLedger, AFailureToReadTheRoomAdmitsNothing) {
  AdmissionLedger ledger;
  const auto refused = ledger.admit(1, [] {
    return SvcResult<std::uint64_t>(std::unexpected(SvcFileError(
        svc_error::DestinationUnavailable{"no storage space", IoErrorKind::StorageFull})));
  });
  ASSERT_FALSE(refused.has_value());
  ASSERT_TRUE(refused.error().failure.has_value());
  EXPECT_EQ(ledger.in_flight(), 0u);
}

}  // namespace qm::host_space::host_admissions_test
