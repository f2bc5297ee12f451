/*
 * Checks the cap on running commands first from one thread, where each entry and leaving can be
 * counted, then from sixteen threads that compete for the four places.
 */
#include "api-host/in_flight.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

namespace qm {
namespace {

TEST(GetBlobBytesInFlight, AdmitsFourRefusesTheFifthAndReadmitsWhenOneLeaves) {
  GetBlobBytesInFlight in_flight;
  std::vector<GetBlobBytesInFlight::Ticket> running;
  for (int i = 0; i < 4; ++i) {
    auto ticket = in_flight.try_enter();
    ASSERT_TRUE(ticket.has_value()) << "command " << i;
    // The moved-from ticket has lost its pointer to the count, so its destructor at the end of the
    // round subtracts nothing.
    running.push_back(std::move(*ticket));
  }
  EXPECT_FALSE(in_flight.try_enter().has_value());
  EXPECT_EQ(in_flight.running(), 4u);

  running.pop_back();
  EXPECT_EQ(in_flight.running(), 3u);
  auto next = in_flight.try_enter();
  EXPECT_TRUE(next.has_value());
  EXPECT_FALSE(in_flight.try_enter().has_value());

  // The fourth place belongs to next, which is outside the vector, so both must go before the
  // count reads 0.
  running.clear();
  next.reset();
  EXPECT_EQ(in_flight.running(), 0u);
}

TEST(GetBlobBytesInFlight, ConcurrentCommandsNeverExceedFour) {
  GetBlobBytesInFlight in_flight;
  constexpr int kThreads = 16;
  std::latch tried(kThreads);
  std::latch release(1);
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      auto ticket = in_flight.try_enter();
      if (ticket) ++admitted;
      tried.count_down();
      release.wait();  // hold the ticket until every thread has tried
    });
  }
  // No ticket is let go before all 16 threads have tried; otherwise a freed place could admit a
  // fifth.
  tried.wait();
  EXPECT_EQ(admitted.load(), 4);
  EXPECT_EQ(in_flight.running(), 4u);
  release.count_down();
  for (auto& t : threads) t.join();
  EXPECT_EQ(in_flight.running(), 0u);
}

}  // namespace
}  // namespace qm
