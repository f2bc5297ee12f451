// RecordShutdownRequest: what the front end reports when the application
// closes — whether its last flush saved everything, how many of its saves
// failed, and whether the flush ran out of time. The `req` of the command
// `record_shutdown`; the exit path builds one itself.
#pragma once

#include <cstdint>

#include "records/record.h"

namespace qm {

struct RecordShutdownRequest {
  bool flush_ok = false;
  std::uint32_t failed_stores = 0;
  bool timed_out = false;

  static constexpr auto kRecord = records::record<RecordShutdownRequest>(
      "RecordShutdownRequest", records::field("flush_ok", &RecordShutdownRequest::flush_ok),
      records::field("failed_stores", &RecordShutdownRequest::failed_stores),
      records::field("timed_out", &RecordShutdownRequest::timed_out));
};

}  // namespace qm
