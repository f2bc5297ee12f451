// The remote transports' limits and the rule by which an attempt's time
// follows the bytes its bodies move, fed elapsed times and byte counts.
#include "backup/transport/transport_limits.h"

#include <gtest/gtest.h>

#include <limits>
#include <string_view>
#include <vector>

namespace qm::transport::transport_limits_test {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Binary units make the expected times exact: at the floor of 16 KiB/s a KiB takes 1/16 s and a
// MiB 64 s.
constexpr std::uint64_t kKiB = 1'024;
constexpr std::uint64_t kMiB = 1'048'576;

// Pins the numbers themselves, so a changed default or formula has to be changed here too. The
// statuses are compared as vectors, so their order counts as well.
TEST(TransportLimits, TheProductsLimitsAndPauses) {
  const TransportLimits store;
  EXPECT_EQ(store.attempt, 30s);
  EXPECT_EQ(store.overall, 90s);
  EXPECT_EQ(store.floor_rate, 16 * kKiB);
  EXPECT_EQ(store.attempts, 3);
  // The attempt limit times the floor rate: 30 s at 16 KiB/s is 480 KiB, and for the paired host
  // 300 s gives 4,800 KiB.
  EXPECT_EQ(store.stall_bytes(), 480 * kKiB);
  EXPECT_EQ(store.retryable_statuses, (std::vector<std::uint16_t>{429, 500, 502, 503, 504}));
  EXPECT_EQ(store.backoff_before(2), 500ms);
  EXPECT_EQ(store.backoff_before(3), 1000ms);
  // The pause doubles with each attempt from the second on, which for attempt 40 would be 500 ms
  // times 2 to the 38th. The expected factor stops at 2 to the 16th, 65,536.
  EXPECT_EQ(store.backoff_before(40), 500ms * 65'536);

  const TransportLimits host = paired_host_limits();
  EXPECT_EQ(host.attempt, 300s);
  EXPECT_EQ(host.overall, 900s);
  EXPECT_EQ(host.floor_rate, 16 * kKiB);
  EXPECT_EQ(host.stall_bytes(), 4'800 * kKiB);
  EXPECT_EQ(host.retryable_statuses, (std::vector<std::uint16_t>{503, 504}));
  EXPECT_EQ(host.backoff_before(2), 200ms);
  EXPECT_EQ(host.backoff_before(3), 400ms);

  // A MiB at the floor is 64 s; time saturates rather than wrapping.
  EXPECT_EQ(store.earned_by(kMiB), 64s);
  EXPECT_EQ(store.earned_by(0), 0s);
  EXPECT_EQ(store.earned_by(kKiB), 62'500us);
  TransportLimits crawling;
  crawling.floor_rate = 1;
  // At one byte a second the largest count is worth about 1.8e19 seconds, while 64-bit nanoseconds
  // end near 9.2e9 seconds.
  EXPECT_EQ(crawling.earned_by(std::numeric_limits<std::uint64_t>::max()), nanoseconds::max());
  crawling.floor_rate = 0;
  // A floor of zero means that bytes earn nothing; it must not become a division by zero.
  EXPECT_EQ(crawling.earned_by(kMiB), 0s);
  EXPECT_EQ(crawling.stall_bytes(), 0u);
  TransportLimits flooding;
  flooding.floor_rate = std::numeric_limits<std::uint64_t>::max();
  // Thirty seconds times the largest rate overflows 64 bits, so the product has to stop at the
  // maximum too.
  EXPECT_EQ(flooding.stall_bytes(), std::numeric_limits<std::uint64_t>::max());
}

// One observation of an attempt: `total` body bytes moved by `at`; `sent`
// when the request's body has then gone whole.
struct Step {
  // Counted from the attempt's start, as the deadlines are.
  milliseconds at;
  // A running total, not the bytes since the step before.
  std::uint64_t total;
  bool sent = false;
};

TransportLimits store_limits() { return {}; }
TransportLimits floorless() {
  TransportLimits limits;
  limits.floor_rate = 0;
  return limits;
}
// At this rate the seconds earned equal the bytes counted, so a large count runs past what
// nanoseconds can hold.
TransportLimits one_byte_a_second() {
  TransportLimits limits;
  limits.floor_rate = 1;
  return limits;
}

TEST(AttemptPace, TheDeadlineFollowsTheBytesThatMove) {
  struct Case {
    std::string_view what;
    TransportLimits limits;
    milliseconds limit;  // the attempt limit, or less when the call has less left
    // Fed in this order; an empty list leaves the pace at its starting limit.
    std::vector<Step> steps;
    nanoseconds deadline;  // from the attempt's start
    // The total divided by the floor rate, rounded down: 1,048,575 bytes at 16,384 a second are
    // 63.99993896484 s, hence 63,999,938,964 ns. It is checked apart from the deadline because it
    // can be far larger: twelve MiB by 48 s earn 768 s, yet the deadline is 48 + 30 = 78 s.
    nanoseconds earned;
  };
  // Three traces with a 30 s limit. 232 KiB by 29 s is under the 480 KiB stall amount, so the
  // deadline stays at 30 s. 480 KiB by 10 s moves it to 10 + 30 = 40 s, and a report at 41 s then
  // changes neither the deadline nor the 30 s earned. A total that falls from 480 KiB to 16 KiB is
  // ignored in the same way, leaving 60 s and 30 s.
  const Case cases[] = {
      {"a request without a body", store_limits(), 30s, {}, 30s, 0s},
      {"a call with 20 s left", store_limits(), 20s, {}, 20s, 0s},
      {"a small download keeps the base limit",
       store_limits(),
       30s,
       {{1s, 100 * kKiB}},
       30s,
       6'250ms},
      {"a body below the floor is cut at the base limit",
       store_limits(),
       30s,
       {{10s, 80 * kKiB}, {29s, 232 * kKiB}},
       30s,
       14'500ms},
      {"a body at the floor is never cut short",
       store_limits(),
       30s,
       {{30s, 480 * kKiB}, {60s, 960 * kKiB}, {90s, 1'440 * kKiB}},
       120s,
       90s},
      {"twelve MiB at 256 KiB/s",
       store_limits(),
       30s,
       {{24s, 6 * kMiB}, {48s, 12 * kMiB}},
       78s,
       768s},
      {"a fast body that stops is cut one attempt limit after",
       store_limits(),
       30s,
       {{5s, 7'680 * kKiB}},
       35s,
       480s},
      {"a whole upload awaits its answer one attempt limit from when it crossed",
       store_limits(),
       30s,
       {{10s, 6 * kMiB}, {40s, 12 * kMiB, true}},
       70s,
       768s},
      {"a 1048575-byte put keeps its 30 s",
       store_limits(),
       30s,
       {{100ms, kMiB - 1, true}},
       30'100ms,
       63'999'938'964ns},
      {"a 4 MiB put's answer is not awaited for the 256 s it earned",
       store_limits(),
       30s,
       {{1s, 4 * kMiB}, {2s, 4 * kMiB, true}},
       32s,
       256s},
      {"a late attempt's answer has what its call had left",
       store_limits(),
       5s,
       {{1s, kMiB, true}},
       6s,
       64s},
      {"an upload's answer is held to the stall rule",
       store_limits(),
       30s,
       {{1s, kKiB, true}, {20s, 2 * kKiB}},
       31s,
       125ms},
      {"an upload's answer that stops stalls within one attempt limit",
       store_limits(),
       30s,
       {{1s, kKiB, true}, {10s, 481 * kKiB}},
       40s,
       30'062'500us},
      {"a body at the floor keeps the attempt limit for its answer",
       store_limits(),
       30s,
       {{30s, 480 * kKiB}, {60s, 960 * kKiB, true}},
       90s,
       60s},
      {"a paired host's answer has 300 s from when the body crossed",
       paired_host_limits(),
       300s,
       {{20s, 4 * kMiB, true}},
       320s,
       256s},
      {"a late attempt earns on its call's remaining time",
       store_limits(),
       5s,
       {{1s, 16 * kKiB}},
       6s,
       1s},
      {"a paired host has 4.8 MiB to move within 300 s",
       paired_host_limits(),
       300s,
       {{100s, 4 * kMiB}},
       300s,
       256s},
      {"a paired host moving 4.8 MiB in 100 s",
       paired_host_limits(),
       300s,
       {{100s, 4'800 * kKiB}},
       400s,
       300s},
      {"bytes after the deadline do not revive the attempt",
       store_limits(),
       30s,
       {{10s, 480 * kKiB}, {41s, 960 * kKiB}},
       40s,
       30s},
      {"a count that goes back is not taken",
       store_limits(),
       30s,
       {{30s, 480 * kKiB}, {40s, 16 * kKiB}},
       60s,
       30s},
      {"no floor: the limit holds whatever moves",
       floorless(),
       30s,
       {{1s, 1'000 * kMiB, true}},
       30s,
       0s},
      {"a count beyond any time saturates what it earns",
       one_byte_a_second(),
       30s,
       {{1s, std::numeric_limits<std::uint64_t>::max(), true}},
       31s,
       nanoseconds::max()},
      {"an answer beyond any time saturates",
       one_byte_a_second(),
       30s,
       {{1s, 0, true}, {2s, std::numeric_limits<std::uint64_t>::max()}},
       32s,
       nanoseconds::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new pace for each case, since it carries its deadline and count from one step to the next.
    AttemptPace pace(c.limits, c.limit);
    for (const Step& step : c.steps) {
      pace.moved(step.at, step.total);
      // The body's last bytes are reported before it is marked as gone, at the same instant. From
      // then the answer has one limit: a body gone at 1 s gives 31 s. Only the answer's own bytes
      // extend that: 1 KiB sent and a total of 481 KiB at 10 s make 480 KiB of answer, so 40 s.
      if (step.sent) pace.request_sent(step.at);
    }
    EXPECT_EQ(pace.deadline(), c.deadline);
    EXPECT_EQ(pace.earned(), c.earned);
  }
}

// At the store's floor 100 MiB would earn 6,400 s; a fixed pace must earn nothing and keep its 20
// s.
TEST(AttemptPace, AFixedAttemptEndsAtItsLimitWhateverMoves) {
  AttemptPace pace = AttemptPace::fixed(20s);
  pace.moved(1s, 100 * kMiB);
  EXPECT_EQ(pace.deadline(), 20s);
  EXPECT_EQ(pace.earned(), 0s);
  EXPECT_EQ(pace.limit(), 20s);
}

}  // namespace qm::transport::transport_limits_test
