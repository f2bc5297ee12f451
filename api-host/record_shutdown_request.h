// RecordShutdownRequest: what the front end reports when the application
// closes — whether its last flush saved everything, how many of its saves
// failed, and whether the flush ran out of time.
//
// Held here until the command records engine offers its own request records;
// then this header includes that record instead.
#pragma once

#include <cstdint>

namespace qm {

struct RecordShutdownRequest {
  bool flush_ok = false;
  std::uint32_t failed_stores = 0;
  bool timed_out = false;
};

}  // namespace qm
