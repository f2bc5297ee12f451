// Keeping the process's memory to itself: while a command runs, its memory
// holds passphrases, recovery codes and keys, so no core file is written of
// it and no other process of the same user may read it.
#pragma once

namespace qm {

// Marks the process not dumpable (prctl PR_SET_DUMPABLE 0), which also
// makes its /proc files root's and refuses ptrace to the user's other
// processes. Called first thing by each program; answers whether the
// kernel took it.
bool forbid_memory_dumps();

// Whether the process is dumpable (prctl PR_GET_DUMPABLE).
bool memory_dumpable();

}  // namespace qm
