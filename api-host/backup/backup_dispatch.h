// What the backup commands share beyond their error record: the time they
// stamp a run and the history with.
#pragma once

#include <cstdint>

namespace qm::backup_dispatch {

// The current UTC time as whole Unix seconds, truncated; 0 when the system
// clock is set before 1970, so a stored time is never negative.
std::int64_t unix_now();

}  // namespace qm::backup_dispatch
