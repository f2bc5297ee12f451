// TransportLimits: how long a remote transport's requests may take and how
// often they are tried; AttemptPace: how one attempt's time follows the
// bytes its body moves. The defaults are the product's; tests shorten them
// so that no test waits real seconds for a time-out.
//
// Time follows the bytes that move, not a speed the line must reach:
//   - a request without a body, and any body until its bytes move, has the
//     attempt limit (and the call its overall limit);
//   - every byte of a body that moves, up or down, adds 1/floor_rate s to
//     its attempt and to the call, so that a line at the floor rate (16 KiB/s,
//     about 128 kbit/s) takes at most the body's length over that rate;
//   - while a body moves, each floor_rate x attempt bytes (480 KiB for the
//     store, 4.8 MiB for a paired host) must move within one attempt limit
//     of the ones before, the first within one of the attempt's start: a
//     body that moves slower than the floor, or stops, fails "timeout"
//     within one attempt limit whatever it moved before;
//   - once an upload's last byte has crossed, its answer is awaited within
//     the attempt limit counted from that moment, not for what the body
//     earned: a stuck back end costs one attempt limit, not hours; the
//     answer's own body then earns and stalls as any other.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace qm {

// The slowest line a body is waited for: bytes a second.
inline constexpr std::uint64_t kFloorRate = 16'384;

struct TransportLimits {
  using Duration = std::chrono::milliseconds;

  Duration attempt{30'000};    // one exchange until its body moves; a stall's span
  Duration overall{90'000};    // a whole call, pauses included, until bodies move
  Duration backoff_base{500};  // the pause before the second attempt; doubles after
  std::vector<std::uint16_t> retryable_statuses{429, 500, 502, 503, 504};
  std::uint64_t floor_rate = kFloorRate;  // bytes a second; 0: time never follows bytes
  int attempts = 3;

  bool retryable(std::uint16_t status) const;
  // The pause before attempt `n` (from 2): backoff_base * 2^(n-2), the
  // exponent capped at 16.
  Duration backoff_before(int n) const;
  // What `moved` bytes add to an attempt and to its call: their time at the
  // floor rate (saturating).
  std::chrono::nanoseconds earned_by(std::uint64_t moved) const;
  // The bytes that must move within each attempt limit while a body moves
  // (floor_rate x attempt, saturating); 0 when time does not follow bytes.
  std::uint64_t stall_bytes() const;
};

// A paired host's: 300 s an attempt, 900 s a call, pauses from 0.2 s, only
// 503 and 504 tried again (a host answers nothing else that passes).
TransportLimits paired_host_limits();

// The time one attempt may take, kept without a clock: its user says how
// long ago the attempt began and how many body bytes have moved, and asks
// when the attempt must have ended, counted from its start. A value; it is
// the rule above and nothing else.
class AttemptPace {
 public:
  using Duration = std::chrono::nanoseconds;

  // An attempt under `limits` given `limit`: the smaller of the attempt
  // limit and the time its call has left.
  AttemptPace(const TransportLimits& limits, Duration limit);
  // An attempt that must end within `limit`, whatever moves (the pairing
  // requests, which carry no objects).
  static AttemptPace fixed(Duration limit);

  // `total` bytes of body, both ways, have moved `elapsed` after the start;
  // none count once the deadline has passed.
  void moved(Duration elapsed, std::uint64_t total);
  // The request's body had crossed whole `elapsed` after the start: from
  // then on the attempt waits for the answer within its limit from that
  // moment, lengthened only by what the answer's body moves. Only the first
  // call counts.
  void request_sent(Duration elapsed);

  // When the attempt must have ended, from its start (saturating).
  Duration deadline() const;
  // What the bytes moved add to the call's overall limit.
  Duration earned() const;
  Duration limit() const { return limit_; }

 private:
  AttemptPace(Duration limit, Duration span, std::uint64_t floor_rate, std::uint64_t stall_bytes);

  Duration limit_;
  Duration span_;                 // a stall's span: the attempt limit
  std::uint64_t floor_rate_ = 0;  // 0: nothing is earned, nothing stalls
  std::uint64_t stall_bytes_ = 0;
  std::uint64_t total_ = 0;
  bool sent_ = false;  // the request's body has crossed
  Duration sent_at_{0};
  std::uint64_t sent_total_ = 0;   // what had moved by then
  std::uint64_t paced_bytes_ = 0;  // whole stall_bytes counted so far
  Duration paced_at_{0};           // when the last of them moved
};

// How a transport pauses between attempts; tests record the pauses instead.
using Sleeper = std::function<void(std::chrono::milliseconds)>;
Sleeper thread_sleeper();

}  // namespace qm
