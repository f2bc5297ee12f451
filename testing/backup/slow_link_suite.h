// The remote transports over a slow line (pacing_relay.h), written once for
// both remote kinds: an attempt's time follows the bytes that move
// (transport_limits.h).
//
// SlowLinkLimits, with the attempt limit cut to a few seconds so that no
// case waits long: a body that keeps above the floor rate earns its time
// both ways, in one attempt, well past the attempt limit; one that drips
// below it fails within about one attempt limit, up or down, whatever its
// size.
//
// SlowLinkRoundTrip, under the product's limits: twelve MiB go up while
// twelve come down, at 256 KiB/s each way (about fifty seconds of waiting).
//
// Instantiate with a link (moto_destination.h's MotoBehindRelay,
// host_destination.h's HostBehindRelay):
//
//   Link(LinkPace pace, TransportLimits limits)  a fresh, empty destination
//   static TransportLimits product_limits()
//   transport()  through the relay, under `limits`, bound to a run
//   direct()     straight to the server, bound to a run
//   relay()      the PacingRelay
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "backup/transport/transport_limits.h"
#include "testing/backup/object_store_support.h"
#include "testing/backup/object_text.h"
#include "testing/backup/pacing_relay.h"
#include "testing/backup/streams.h"
#include "testing/test_support.h"

namespace qm::testing {

inline constexpr std::uint64_t kSlowLinkKiB = 1'024;

template <class Link>
class SlowLinkLimits : public ::testing::Test {
 protected:
  // The product's limits with `attempt` for an attempt and 30 s for a call.
  static TransportLimits cut_to(std::chrono::milliseconds attempt) {
    TransportLimits limits = Link::product_limits();
    limits.attempt = attempt;
    limits.overall = std::chrono::seconds(30);
    return limits;
  }
};

TYPED_TEST_SUITE_P(SlowLinkLimits);

// 768 KiB take three seconds each way, past the two seconds of the attempt
// limit: the bytes earn that time as they move.
TYPED_TEST_P(SlowLinkLimits, ABodyAboveTheFloorEarnsItsTimeBothWays) {
  TypeParam link({kHomeLine, kHomeLine}, this->cut_to(std::chrono::seconds(2)));
  const std::string body = TestSource::generated_text(768 * kSlowLinkKiB);
  const std::vector<std::string> one_attempt{"intent 1", "completed 1 200"};
  LogCapture log;

  TestSource source(body);
  auto sent = link.transport().put_stream(key_of("line/a"), source, body.size());
  ASSERT_TRUE(sent.has_value()) << sent.error().debug();
  EXPECT_EQ(transport_events(log), one_attempt);
  auto stored = link.direct().get(key_of("line/a"));
  ASSERT_TRUE(stored.has_value()) << stored.error().debug();
  EXPECT_TRUE(std::string(stored->begin(), stored->end()) == body);

  log.clear();
  TestSink sink;
  auto streamed = link.transport().get_to_sink(key_of("line/a"), sink);
  ASSERT_TRUE(streamed.has_value()) << streamed.error().debug();
  EXPECT_TRUE(sink.bytes() == body);
  EXPECT_EQ(transport_events(log), one_attempt);

  log.clear();
  auto got = link.transport().get(key_of("line/a"));
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  EXPECT_TRUE(std::string(got->begin(), got->end()) == body);
  EXPECT_EQ(transport_events(log), one_attempt);

  const Carried most = link.relay().most_carried();
  EXPECT_GE(most.up, body.size());
  EXPECT_GE(most.down, body.size());
}

// At three quarters of the floor rate a body of 2 MiB would need almost
// three minutes. An attempt ends about one attempt limit (5 s) into it, up
// or down: no connection carries what two limits' time at that rate would
// bring. A streamed download that had begun is not tried again; the others
// make one attempt each here, so that the case stays short. The limit
// leaves the streamed answer room to begin on a busy machine: its first
// TLS record (16 KiB) takes 1.3 s at this rate, after the handshake and
// the server's own time, which a loaded machine stretches to seconds.
TYPED_TEST_P(SlowLinkLimits, ABodyBelowTheFloorFailsWithinOneAttemptLimit) {
  const auto attempt = std::chrono::seconds(5);
  constexpr std::uint64_t kDrip = kFloorRate * 3 / 4;
  TransportLimits limits = this->cut_to(attempt);
  limits.attempts = 1;
  TypeParam link({kDrip, kDrip}, limits);
  const std::string body = TestSource::generated_text(2 * 1'024 * kSlowLinkKiB);
  ASSERT_TRUE(link.direct().put(key_of("drip/down"), byte_span(body)).has_value());

  TestSource source(body);
  EXPECT_EQ(reason_of(link.transport().put_stream(key_of("drip/up"), source, body.size())),
            "timeout");
  EXPECT_EQ(reason_of(link.transport().get(key_of("drip/down"))), "timeout");
  TestSink sink;
  EXPECT_EQ(reason_of(link.transport().get_to_sink(key_of("drip/down"), sink)),
            "stream_interrupted");
  EXPECT_GT(sink.bytes().size(), 0u);

  const std::uint64_t two_limits = 2 * kDrip * static_cast<std::uint64_t>(attempt.count());
  const std::vector<Carried> carried = link.relay().carried();
  EXPECT_EQ(carried.size(), 3u);
  for (const Carried& each : carried) {
    EXPECT_LT(each.up, two_limits);
    EXPECT_LT(each.down, two_limits);
  }
}

REGISTER_TYPED_TEST_SUITE_P(SlowLinkLimits, ABodyAboveTheFloorEarnsItsTimeBothWays,
                            ABodyBelowTheFloorFailsWithinOneAttemptLimit);

template <class Link>
class SlowLinkRoundTrip : public ::testing::Test {};

TYPED_TEST_SUITE_P(SlowLinkRoundTrip);

// Each body takes 48 s at 256 KiB/s, past the attempt limit and the 1 s a
// MiB a fixed speed would allow; both go through in one attempt.
TYPED_TEST_P(SlowLinkRoundTrip, TwelveMiBGoUpWhileTwelveComeDownAt256KiBPerSecond) {
  TypeParam link({kHomeLine, kHomeLine}, TypeParam::product_limits());
  const std::uint64_t size = 12 * 1'024 * kSlowLinkKiB;
  const std::string up = TestSource::generated_text(size);
  std::string down = up;
  std::ranges::reverse(down);
  ASSERT_TRUE(link.direct().put(key_of("line/down"), byte_span(down)).has_value());

  TestSink sink;
  SvcResult<std::uint64_t> fetched;
  std::thread downloading(
      [&] { fetched = link.transport().get_to_sink(key_of("line/down"), sink); });
  TestSource source(up);
  auto sent = link.transport().put_stream(key_of("line/up"), source, size);
  downloading.join();

  ASSERT_TRUE(sent.has_value()) << sent.error().debug();
  ASSERT_TRUE(fetched.has_value()) << fetched.error().debug();
  EXPECT_EQ(*fetched, size);
  EXPECT_TRUE(sink.bytes() == down);
  auto stored = link.direct().get(key_of("line/up"));
  ASSERT_TRUE(stored.has_value()) << stored.error().debug();
  EXPECT_TRUE(std::string(stored->begin(), stored->end()) == up);
  const Carried most = link.relay().most_carried();
  EXPECT_GE(most.up, size);
  EXPECT_GE(most.down, size);
}

REGISTER_TYPED_TEST_SUITE_P(SlowLinkRoundTrip, TwelveMiBGoUpWhileTwelveComeDownAt256KiBPerSecond);

}  // namespace qm::testing
