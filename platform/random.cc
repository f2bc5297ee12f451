#include "platform/random.h"

#include <sodium.h>

#include <cstdlib>

namespace qm {
namespace random_detail {

void ensure_sodium() {
  // sodium_init is idempotent and thread-safe; a failure means no usable
  // random source, which nothing in the program can work around.
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}

}  // namespace random_detail

void random_bytes(std::span<std::uint8_t> out) {
  using namespace random_detail;
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

std::uint32_t random_uniform(std::uint32_t upper_bound) {
  using namespace random_detail;
  ensure_sodium();
  return randombytes_uniform(upper_bound);
}

}  // namespace qm
