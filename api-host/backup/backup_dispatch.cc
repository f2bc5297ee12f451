/*
 * Delegates the clock read and its conversion to the platform helpers.
 */
#include "api-host/backup/backup_dispatch.h"

#include "platform/clock.h"

namespace qm::backup_dispatch {

std::int64_t unix_now() { return unix_seconds(system_clock()); }

}  // namespace qm::backup_dispatch
