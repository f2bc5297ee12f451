#include "platform/allocator.h"

#include <malloc.h>

namespace qm {
namespace allocator_detail {

// A heap keeps up to this much free memory at its top.
constexpr int kTrimThreshold = 64 * 1024 * 1024;
// Blocks below this come from the heaps; glibc caps the setting at 32 MiB
// on 64-bit systems. A reply of megabytes is then reused, not remapped.
constexpr int kMmapThreshold = 32 * 1024 * 1024;

}  // namespace allocator_detail

void tune_allocator() {
  // Either setting also stops glibc from moving the thresholds by itself.
  (void)::mallopt(M_TRIM_THRESHOLD, allocator_detail::kTrimThreshold);
  (void)::mallopt(M_MMAP_THRESHOLD, allocator_detail::kMmapThreshold);
}

}  // namespace qm
