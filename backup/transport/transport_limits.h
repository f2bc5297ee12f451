// TransportLimits: how long a remote transport's requests may take and how
// often they are tried. The defaults are the product's; tests shorten them
// so that no test waits real seconds for a time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace qm {

struct TransportLimits {
  using Duration = std::chrono::milliseconds;

  Duration attempt{30'000};    // one exchange, connection to last body byte
  Duration overall{90'000};    // a whole call, pauses included
  Duration backoff_base{500};  // the pause before the second attempt; doubles after
  std::vector<std::uint16_t> retryable_statuses{429, 500, 502, 503, 504};
  // A body earns one `per_step` more of both limits per whole `size_step`
  // of it: an upload by its length, a download by the bytes that have
  // arrived (so a stalled transfer earns nothing), so that a large object
  // can be moved at a modest speed.
  std::uint64_t size_step = 1'048'576;
  Duration per_step{1'000};
  int attempts = 3;

  bool retryable(std::uint16_t status) const;
  // The pause before attempt `n` (from 2): backoff_base * 2^(n-2), the
  // exponent capped at 16.
  Duration backoff_before(int n) const;
  // What a body of `length` bytes adds to both limits (saturating).
  Duration extra_for(std::uint64_t length) const;
};

// A paired host's: 300 s an attempt, 900 s a call, pauses from 0.2 s, only
// 503 and 504 tried again (a host answers nothing else that passes).
TransportLimits paired_host_limits();

// The limits of one call: both counted from its start.
struct CallLimits {
  TransportLimits::Duration attempt;
  TransportLimits::Duration overall;

  // Both grown by `extra`, saturating instead of overflowing.
  CallLimits grown(TransportLimits::Duration extra) const;
  friend bool operator==(const CallLimits&, const CallLimits&) = default;
};

// A call's limits for a body of `length` bytes (0 for none).
CallLimits call_limits(const TransportLimits& limits, std::uint64_t length);

// How a transport pauses between attempts; tests record the pauses instead.
using Sleeper = std::function<void(std::chrono::milliseconds)>;
Sleeper thread_sleeper();

}  // namespace qm
