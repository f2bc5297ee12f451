// A slow line for the tests of the remote transports: a TCP relay on
// 127.0.0.1 that passes each connection on to a server on loopback, each
// direction no faster than its own rate, as a home connection carries a
// backup up and a restore down.
//
//   PacingRelay relay(server_port, {.up = 256 * 1024, .down = 256 * 1024});
//   relay.address();  // "127.0.0.1:PORT": reach the server through it
//   relay.carried();  // what each connection has carried each way
//
// Given a cut, it resets a connection (both of its ends get a TCP RST) each
// time the line has carried another cut's worth of bytes up, counted over
// all its connections, as a line that drops every few MiB does: the client
// whose request was under way sees it broken mid-body, the server sees the
// upload cut, and the connections after it go on.
//
// It knows nothing of TLS or HTTP: the bytes pass as they are, so the
// server's certificate (its name 127.0.0.1, or its pin) and the requests'
// signatures hold through it. Bytes pass in small pieces at even intervals,
// without bursts after a quiet spell, and the relay's socket buffers are
// kept small, so that what a client has handed its socket has nearly
// crossed the line, as on a real one.
//
// Its threads wait in poll rather than spin; the destructor ends every
// connection and joins them, whatever the connections still hold. SIGPIPE
// is never raised by its writes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"

namespace qm::testing {

// A home line's rate: 256 KiB/s (2 Mbit/s).
inline constexpr std::uint64_t kHomeLine = 256 * 1'024;

// Bytes a second each way; 0 passes bytes as fast as they come.
struct LinkPace {
  std::uint64_t up = 0;    // from the client to the server
  std::uint64_t down = 0;  // from the server to the client
};

// What one connection has carried so far.
struct Carried {
  std::uint64_t up = 0;
  std::uint64_t down = 0;
};

class PacingRelay {
 public:
  // `reset_up_after`: the bytes up between two resets of the line; 0 never
  // resets one.
  PacingRelay(std::uint16_t server_port, LinkPace pace, std::uint64_t reset_up_after = 0);
  ~PacingRelay();
  PacingRelay(const PacingRelay&) = delete;
  PacingRelay& operator=(const PacingRelay&) = delete;

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:PORT".
  std::string address() const;
  // Every connection accepted so far, in the order accepted.
  std::vector<Carried> carried() const;
  // The most any one connection carried each way (each its own connection's).
  Carried most_carried() const;
  // How many connections it has reset.
  std::uint64_t resets() const { return resets_; }

 private:
  struct Connection;

  void accept_loop();

  std::uint16_t server_port_;
  LinkPace pace_;
  std::uint64_t reset_up_after_;
  std::atomic<std::uint64_t> resets_{0};
  std::atomic<std::uint64_t> line_up_{0};  // bytes up over all connections
  std::uint16_t port_ = 0;
  UniqueFd listener_;
  UniqueFd stop_event_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::thread acceptor_;
};

}  // namespace qm::testing
