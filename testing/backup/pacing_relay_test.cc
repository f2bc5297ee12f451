// The pacing relay between a plain TCP client and server on loopback: what
// it carries each way arrives whole, no sooner than its rate allows, and
// each side's end of sending reaches the other.
#include "testing/backup/pacing_relay.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "platform/fs.h"
#include "testing/backup/streams.h"

namespace qm::testing::pacing_relay_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// A blocking socket that gives up on a read or write after 20 s.
UniqueFd tcp_socket() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const timeval limit{20, 0};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return fd;
}

bool send_all(int fd, const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// Everything until the other side's end.
std::string receive_all(int fd) {
  std::string got;
  char buffer[16'384];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return got;
    got.append(buffer, static_cast<std::size_t>(n));
  }
}

// A server of one connection: it takes the request until the client's end,
// then sends `answer` and closes. Answers the request it took.
class OneAnswerServer {
 public:
  explicit OneAnswerServer(std::string answer) : listener_(tcp_socket()) {
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::listen(listener_.get(), 4), 0);
    EXPECT_EQ(::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
    request_ = std::async(std::launch::async, [this, answer = std::move(answer)] {
      UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      std::string request = receive_all(connection.get());
      send_all(connection.get(), answer);
      return request;
    });
  }

  std::uint16_t port() const { return port_; }
  std::string request() { return request_.get(); }

 private:
  UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::future<std::string> request_;
};

TEST(PacingRelay, CarriesBothWaysWholeAtItsRates) {
  const std::string request = TestSource::generated_text(256 * 1'024);
  std::string answer = TestSource::generated_text(128 * 1'024);
  answer[0] = 'A';
  OneAnswerServer server(answer);
  PacingRelay relay(server.port(), {.up = 128 * 1'024, .down = 64 * 1'024});
  EXPECT_EQ(relay.address(), "127.0.0.1:" + std::to_string(relay.port()));

  UniqueFd client = tcp_socket();
  const sockaddr_in target = loopback(relay.port());
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target), 0);
  const auto began = Clock::now();
  ASSERT_TRUE(send_all(client.get(), request));
  ASSERT_EQ(::shutdown(client.get(), SHUT_WR), 0);
  const std::string got = receive_all(client.get());
  const double took = std::chrono::duration<double>(Clock::now() - began).count();

  EXPECT_TRUE(server.request() == request);
  EXPECT_TRUE(got == answer);
  // Two seconds up and two down at the rates, less the first piece each
  // way: a pace can make the bytes later, never sooner.
  EXPECT_GE(took, 3.9);
  const std::vector<Carried> carried = relay.carried();
  ASSERT_EQ(carried.size(), 1u);
  EXPECT_EQ(carried[0].up, request.size());
  EXPECT_EQ(carried[0].down, answer.size());
  EXPECT_EQ(relay.most_carried().up, request.size());
}

TEST(PacingRelay, AStoppedRelayEndsItsConnections) {
  OneAnswerServer server("unheard");
  UniqueFd client = tcp_socket();
  {
    PacingRelay relay(server.port(), {.up = 1, .down = 1});
    const sockaddr_in target = loopback(relay.port());
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target),
              0);
    ASSERT_TRUE(send_all(client.get(), std::string(4'096, 'x')));
    // Its first piece on its way: the connection is the relay's.
    for (int tries = 0; tries < 500 && relay.most_carried().up == 0; ++tries) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(relay.most_carried().up, 0u);
  }
  // The relay's sockets closed with it: the client reads the end, not a
  // 20 s time-out, and the server its client's end.
  EXPECT_EQ(receive_all(client.get()), "");
  EXPECT_LE(server.request().size(), 256u);
}

TEST(PacingRelay, AConnectionIsResetOnceItCarriedItsCut) {
  constexpr std::uint64_t kCut = 100 * 1'024;
  OneAnswerServer server("unheard");
  PacingRelay relay(server.port(), {}, kCut);
  UniqueFd client = tcp_socket();
  const sockaddr_in target = loopback(relay.port());
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target), 0);
  const bool sent = send_all(client.get(), TestSource::generated_text(3 * kCut));
  char byte = 0;
  const ssize_t read = ::recv(client.get(), &byte, 1, 0);
  const int error = errno;
  // The client's request is broken by a reset: its send fails, or its
  // read does, never a 20 s time-out or a clean end.
  EXPECT_TRUE(!sent || (read < 0 && error == ECONNRESET)) << read << " " << error;
  EXPECT_LE(server.request().size(), kCut);
  EXPECT_EQ(relay.most_carried().up, kCut);
  EXPECT_EQ(relay.resets(), 1u);
}

}  // namespace qm::testing::pacing_relay_test
