// The memory allocator's settings for this process: made once, first thing
// in main, before any other thread allocates.
#pragma once

namespace qm {

// Keeps glibc's allocator from handing memory back to the system after
// every call. By default each worker thread's heap is trimmed (madvise)
// whenever its free top passes 128 KiB, and blocks from 128 KiB up are
// mapped and unmapped one by one; both flush the TLB of every processor the
// process runs on, and a command's statements and replies pass those sizes
// on every call. Freed memory up to the thresholds below is kept for the
// next call instead.
void tune_allocator();

}  // namespace qm
