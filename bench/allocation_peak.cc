/*
 * Keeps a running count of the bytes in live heap blocks and the highest value it has reached.
 * Every change goes through two small functions, called by the sanitizer's hooks in an
 * AddressSanitizer build and by replacements of the malloc family otherwise. A measure notes the
 * live count, pulls the shared peak down to it, and later reports how far the peak has risen above
 * that note. Both counters are shared by all threads, so work on other threads shows in a measure
 * too.
 */
#include "bench/allocation_peak.h"

#include <errno.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QM_ALLOCATION_PEAK_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
// Clang reports the sanitizer through __has_feature, GCC through this macro.
#define QM_ALLOCATION_PEAK_ASAN 1
#endif

#if defined(QM_ALLOCATION_PEAK_ASAN)
#include <sanitizer/allocator_interface.h>
#endif

namespace qm::bench {
namespace allocation_peak_detail {

// The bytes of the blocks living now, and the most there were since the
// last reset. Process-wide by nature: the allocator they count is. Signed,
// as a block allocated before the count began may be freed after.
constinit std::atomic<std::int64_t> live_bytes{0};
// Initialised at compile time, because malloc can be called before any constructor of a static
// object has run.
constinit std::atomic<std::int64_t> peak_bytes{0};

// fetch_add returns the count before the addition, so the size is added once more to get the live
// bytes as this call left them.
void allocated(std::size_t bytes) {
  const std::int64_t live =
      live_bytes.fetch_add(static_cast<std::int64_t>(bytes), std::memory_order_relaxed) +
      static_cast<std::int64_t>(bytes);
  std::int64_t peak = peak_bytes.load(std::memory_order_relaxed);
  // A failed exchange reloads the peak, so the loop ends once this call's value is stored or
  // another thread has stored one at least as high.
  while (live > peak && !peak_bytes.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
}

void freed(std::size_t bytes) {
  live_bytes.fetch_sub(static_cast<std::int64_t>(bytes), std::memory_order_relaxed);
}

#if defined(QM_ALLOCATION_PEAK_ASAN)

void on_malloc(const volatile void* /*block*/, std::size_t bytes) { allocated(bytes); }
void on_free(const volatile void* block) {
  // The hook gets only the address, so the size has to be asked of the sanitizer.
  if (block != nullptr) freed(__sanitizer_get_allocated_size(block));
}

#endif

}  // namespace allocation_peak_detail

void count_allocations() {
#if defined(QM_ALLOCATION_PEAK_ASAN)
  // A static initialiser runs once, so repeated calls do not install the hooks again and count
  // each block twice.
  static const bool installed = [] {
    __sanitizer_install_malloc_and_free_hooks(allocation_peak_detail::on_malloc,
                                              allocation_peak_detail::on_free);
    return true;
  }();
  (void)installed;
#endif
}

bool library_allocations_counted() {
  count_allocations();
  constexpr std::size_t kBlock = 1 << 20;
  // Allocated before the measure begins, so that only the duplicate can raise the peak.
  const std::string text(kBlock, 'x');
  char* (*const volatile duplicate)(const char*) = &::strdup;  // not elided
  const AllocationPeak measure;
  char* copy = duplicate(text.c_str());
  const std::size_t seen = measure.bytes();
  std::free(copy);
  return copy != nullptr && seen >= kBlock;
}

AllocationPeak::AllocationPeak() {
  using namespace allocation_peak_detail;
  start_ = live_bytes.load(std::memory_order_relaxed);
  // With 1,000 bytes live and an old peak of 5,000, both start at 1,000; allocating 300 and
  // freeing them then leaves a peak of 1,300, and the measure gives 300.
  peak_bytes.store(start_, std::memory_order_relaxed);
}

std::size_t AllocationPeak::bytes() const {
  const std::int64_t peak = allocation_peak_detail::peak_bytes.load(std::memory_order_relaxed);
  // A later measure may have reset the peak below this one's start; the test keeps a negative
  // difference from becoming a huge unsigned size.
  return peak > start_ ? static_cast<std::size_t>(peak - start_) : 0;
}

}  // namespace qm::bench

#if !defined(QM_ALLOCATION_PEAK_ASAN)

// The C library's malloc replaced, as it allows: each function hands the
// work on to the library's own and counts the block by its usable size.
extern "C" {

// The C library's own entry points, declared by hand. Calling malloc from the replacements instead
// would recurse.
void* __libc_malloc(std::size_t bytes);
void* __libc_calloc(std::size_t count, std::size_t bytes);
void* __libc_realloc(void* block, std::size_t bytes);
void* __libc_memalign(std::size_t alignment, std::size_t bytes);
void __libc_free(void* block);

void* malloc(std::size_t bytes) noexcept {
  void* block = __libc_malloc(bytes);
  // The usable size, not the requested one, because free can find only that again and must take
  // off exactly what was added.
  if (block != nullptr) qm::bench::allocation_peak_detail::allocated(malloc_usable_size(block));
  return block;
}

void* calloc(std::size_t count, std::size_t bytes) noexcept {
  void* block = __libc_calloc(count, bytes);
  if (block != nullptr) qm::bench::allocation_peak_detail::allocated(malloc_usable_size(block));
  return block;
}

void free(void* block) noexcept {
  if (block == nullptr) return;
  // Read before the block is released; afterwards its size may no longer be asked for.
  qm::bench::allocation_peak_detail::freed(malloc_usable_size(block));
  __libc_free(block);
}

// A block moved lives twice while it is copied; one grown in place only
// grows.
void* realloc(void* block, std::size_t bytes) noexcept {
  using namespace qm::bench::allocation_peak_detail;
  // Taken before the call, which may free the old block.
  const std::size_t before = block != nullptr ? malloc_usable_size(block) : 0;
  void* moved = __libc_realloc(block, bytes);
  if (moved == nullptr) {
    // Any other failure leaves the old block alive, so the count stays as it is.
    if (block != nullptr && bytes == 0) freed(before);  // realloc(p, 0) frees p
    return nullptr;
  }
  const std::size_t after = malloc_usable_size(moved);
  if (moved == block) {
    if (after >= before) {
      allocated(after - before);
    } else {
      freed(before - after);
    }
  } else {
    // Adding before subtracting lets the peak see both blocks: moving 100 bytes to 200 reaches
    // 300, then settles at 200.
    allocated(after);
    freed(before);
  }
  return moved;
}

void* reallocarray(void* block, std::size_t count, std::size_t bytes) noexcept {
  std::size_t total = 0;
  if (__builtin_mul_overflow(count, bytes, &total)) {
    errno = ENOMEM;
    return nullptr;
  }
  // The realloc above does the counting, so nothing is added here.
  return realloc(block, total);
}

void* memalign(std::size_t alignment, std::size_t bytes) noexcept {
  void* block = __libc_memalign(alignment, bytes);
  if (block != nullptr) qm::bench::allocation_peak_detail::allocated(malloc_usable_size(block));
  return block;
}

void* aligned_alloc(std::size_t alignment, std::size_t bytes) noexcept {
  return memalign(alignment, bytes);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t bytes) noexcept {
  // Errors are returned, not put in errno, and the caller's pointer is written only on success.
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* block = memalign(alignment, bytes);
  if (block == nullptr) return ENOMEM;
  *out = block;
  return 0;
}

void* valloc(std::size_t bytes) noexcept {
  return memalign(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)), bytes);
}

void* pvalloc(std::size_t bytes) noexcept {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages: with 4,096-byte pages, 5,000 bytes become 8,192.
  return memalign(page, (bytes + page - 1) / page * page);
}

}  // extern "C"

#endif
