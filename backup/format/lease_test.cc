#include "backup/format/lease.h"

#include <gtest/gtest.h>

#include <string>

#include "svc-file/errors/destination.h"

namespace qm::backup::lease_test {

std::optional<Lease> parse(std::string_view text) {
  return Lease::parse(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST(LeaseRecord, BodyIsCompactAndExact) {
  EXPECT_EQ(Lease::to_json("r", 1'700'000'000).value(), R"({"run_id":"r","acquired_at":1700000000})");
  EXPECT_EQ(Lease::to_json("a\"b\\c", 0).value(), R"({"run_id":"a\"b\\c","acquired_at":0})");
  const auto bad = Lease::to_json("r\xff", 1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(), "backup failed during lease: invalid UTF-8 in field `run_id`");
}

TEST(LeaseRecord, ReadsOneObjectOrNothing) {
  const struct {
    std::string_view text;
    std::optional<Lease> want;
  } cases[] = {
      {R"({"run_id":"r","acquired_at":5})", Lease{"r", 5}},
      {R"({"acquired_at":5,"run_id":"r"})", Lease{"r", 5}},
      {R"( {"x":{"y":[]},"acquired_at":5,"run_id":"r","z":null} )", Lease{"r", 5}},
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
  const Lease lease{"r", 10'000};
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

}  // namespace qm::backup::lease_test
