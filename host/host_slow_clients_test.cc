// Slow and idle clients against the real host on loopback: while forty of
// them hold connections open (silent, or dripping a byte at a time), the
// paired client's requests are still served within a second; a connection
// that has not sent its head is closed within the head deadline.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "testing/backup/host_destination.h"
#include "testing/backup/object_text.h"
#include "testing/backup/streams.h"

namespace qm::host::host_slow_clients_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A TCP connection to the host from the loopback address `from`
// ("127.0.0.N"), so that the attack's addresses are not the paired client's.
UniqueFd connect_from(const std::string& from, std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in source{};
  source.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &source.sin_addr);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) return {};
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &target.sin_addr);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) return {};
  return fd;
}

// Whether the host has closed the connection (a read finds its end or a
// reset) within `limit`.
bool closed_within(int fd, std::chrono::milliseconds limit) {
  pollfd watch{fd, POLLIN, 0};
  if (::poll(&watch, 1, static_cast<int>(limit.count())) <= 0) return false;
  char byte = 0;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

TEST(HostSlowClients, APairedClientIsServedWithinASecondWhileSlowClientsHoldConnections) {
  testing::OwnHost own;
  const std::uint16_t port = own.host().port();
  HostTiming timing;
  timing.limits.attempt = 2s;
  timing.limits.overall = 3s;
  HostTransport client = testing::paired_transport(own.host(), timing);

  // Forty silent connections, eight from each of five addresses, and eight
  // that drip a byte of a TLS record every 300 ms from a sixth.
  std::vector<UniqueFd> silent;
  for (int address = 2; address <= 6; ++address) {
    for (int i = 0; i < 8; ++i) {
      silent.push_back(connect_from("127.0.0." + std::to_string(address), port));
      ASSERT_TRUE(silent.back());
    }
  }
  std::vector<UniqueFd> dripping;
  for (int i = 0; i < 8; ++i) dripping.push_back(connect_from("127.0.0.7", port));
  const auto attack_began = Clock::now();
  std::jthread dripper([&](std::stop_token stop) {
    while (!stop.stop_requested() && Clock::now() - attack_began < 4s) {
      for (const UniqueFd& fd : dripping) (void)::send(fd.get(), "\x16", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(300ms);
    }
  });

  // The paired client, meanwhile: each request well within a second.
  const std::string body = testing::TestSource::generated_text(100'000);
  double slowest = 0;
  for (int round = 0; round < 3; ++round) {
    const auto key = testing::key_of("during/attack/" + std::to_string(round));
    const auto began = Clock::now();
    auto put = client.put(key, testing::byte_span(body));
    ASSERT_TRUE(put.has_value()) << put.error().debug();
    auto got = client.get(key);
    ASSERT_TRUE(got.has_value()) << got.error().debug();
    EXPECT_EQ(got->size(), body.size());
    auto listed = client.list("during/");
    ASSERT_TRUE(listed.has_value()) << listed.error().debug();
    const double took = std::chrono::duration<double>(Clock::now() - began).count();
    slowest = std::max(slowest, took / 3);
    EXPECT_LT(took, 3.0) << "round " << round;
  }
  EXPECT_LT(slowest, 1.0);
  std::printf("[slow clients] 48 held connections: slowest paired request %.3f s\n", slowest);

  // No head within the deadline (5 s from the accept): the host closes the
  // silent and the dripping connections alike.
  for (const auto* group : {&silent, &dripping}) {
    for (const UniqueFd& fd : *group) {
      const auto left = 7s - (Clock::now() - attack_began);
      EXPECT_TRUE(closed_within(fd.get(), std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::max<Clock::duration>(left, 0s))));
    }
  }
  const double all_closed = std::chrono::duration<double>(Clock::now() - attack_began).count();
  std::printf("[slow clients] every held connection closed %.2f s after the attack began\n",
              all_closed);
  EXPECT_LT(all_closed, 7.0);
}

}  // namespace qm::host::host_slow_clients_test
