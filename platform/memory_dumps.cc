#include "platform/memory_dumps.h"

#include <sys/prctl.h>

namespace qm {

bool forbid_memory_dumps() { return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0; }

bool memory_dumpable() { return ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 1; }

}  // namespace qm
