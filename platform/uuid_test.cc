#include "platform/uuid.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>

#include "testing/test_support.h"

namespace qm {
namespace {

void expect_form(const std::string& id, char version) {
  ASSERT_EQ(id.size(), 36u) << id;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(id[i], '-') << id;
    } else {
      EXPECT_TRUE((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f')) << id;
    }
  }
  EXPECT_EQ(id[14], version) << id;                                      // version
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;  // variant 10
}

void expect_v7_form(const std::string& id) { expect_form(id, '7'); }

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

TEST(UuidV4, IsRandomInEveryBitButTheVersionAndVariant) {
  std::set<std::string> seen;
  std::array<int, 16> ones{};  // how often each bit of the last 4 digits is set
  constexpr int kCount = 4000;
  for (int i = 0; i < kCount; ++i) {
    const std::string id = new_uuid_v4();
    expect_form(id, '4');
    // The hexadecimal form is the same identifier without its hyphens.
    const std::string hex = new_uuid_v4_hex();
    ASSERT_EQ(hex.size(), 32u);
    std::string hyphenated = hex;
    for (const std::size_t at : {8, 13, 18, 23}) hyphenated.insert(at, "-");
    expect_form(hyphenated, '4');
    seen.insert(id);
    const unsigned tail = std::stoul(id.substr(32), nullptr, 16);
    for (int bit = 0; bit < 16; ++bit) ones[bit] += (tail >> bit) & 1;
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kCount));
  for (int bit = 0; bit < 16; ++bit) {
    EXPECT_GT(ones[bit], kCount / 3) << bit;
    EXPECT_LT(ones[bit], kCount * 2 / 3) << bit;
  }
}

}  // namespace
}  // namespace qm
