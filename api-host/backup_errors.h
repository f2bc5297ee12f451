// The one conversion of a service error into the structured failure of the
// backup, destination and encryption commands: the step word that says
// which part of the operation failed, the error's display text as the
// message, and no locked reason (a locked destination is not an error; its
// handlers build that failure themselves).
#pragma once

#include "records/reply.h"
#include "svc-file/error.h"

namespace qm::backup_dispatch {

// The step by the error's variant; every variant no rule names is "write".
records::BackupCommandError svc_error_text(const SvcFileError& error);

}  // namespace qm::backup_dispatch
