#include "platform/uuid.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/test_support.h"

namespace qm {
namespace {

void expect_v7_form(const std::string& id) {
  ASSERT_EQ(id.size(), 36u) << id;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(id[i], '-') << id;
    } else {
      EXPECT_TRUE((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f')) << id;
    }
  }
  EXPECT_EQ(id[14], '7') << id;                                          // version
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;  // variant 10
}

TEST(UuidV7, CarriesTheClockMillisecondsInItsFirstBits) {
  testing::ManualClock clock(
      testing::utc(2025, 3, 15, 8, 30, 0, std::chrono::microseconds(250999)));
  UuidV7Generator gen(clock);
  const std::string id = gen.next();
  expect_v7_form(id);
  // 1742027400250 ms = 0x019598eca43a
  EXPECT_EQ(id.substr(0, 13), "019598ec-a43a") << id;
}

TEST(UuidV7, IncreasesWhileTheClockStandsStillOrStepsBack) {
  testing::ManualClock clock(testing::utc(2025, 3, 15));
  UuidV7Generator gen(clock);
  std::string prev = gen.next();
  for (int i = 0; i < 20000; ++i) {
    if (i == 10000) clock.set_utc(testing::utc(2025, 3, 14));  // wall clock steps back a day
    std::string id = gen.next();
    ASSERT_LT(prev, id) << "at call " << i;
    prev = std::move(id);
  }
  expect_v7_form(prev);
}

TEST(UuidV7, ProcessWideGeneratorIncreasesInATightLoop) {
  std::string prev = new_uuid_v7();
  expect_v7_form(prev);
  for (int i = 0; i < 20000; ++i) {
    std::string id = new_uuid_v7();
    ASSERT_LT(prev, id) << "at call " << i;
    prev = std::move(id);
  }
  expect_v7_form(prev);
}

}  // namespace
}  // namespace qm
