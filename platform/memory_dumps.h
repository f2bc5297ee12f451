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

// Zeroes the calling thread's vector registers (x86-64: every XMM, YMM and
// ZMM register and the AVX-512 mask registers; AArch64: V0-V31). The C
// library's copy and search functions carry the bytes they pass over
// through these registers, a line or a secret read into secure memory
// included, and the registers keep the last bytes each one held for as long
// as nothing else overwrites them. A debugger's or a crash's core of the
// process writes every thread's registers beside its memory, where nothing
// marks them not to be dumped. A thread that carried a secret calls this
// when it is done with it, as it wipes the buffers the secret was in.
void clear_vector_registers();

}  // namespace qm
