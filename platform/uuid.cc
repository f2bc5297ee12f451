#include "platform/uuid.h"

#include <array>
#include <chrono>

#include "platform/hex.h"
#include "platform/random.h"

namespace qm {
namespace uuid_detail {

constexpr int kCounterBits = 42;
constexpr std::uint64_t kCounterMax = (std::uint64_t{1} << kCounterBits) - 1;
constexpr std::uint64_t kTimestampMask = (std::uint64_t{1} << 48) - 1;

std::uint64_t unix_millis(const Clock& clock) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(clock.now_utc().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms) & kTimestampMask;
}

// A fresh counter leaves its top bit clear, so at least 2^41 identifiers fit
// in the millisecond before the timestamp has to be carried.
std::uint64_t fresh_counter(std::uint64_t random) { return random & (kCounterMax >> 1); }

// Layout: 48-bit timestamp | version 7 | counter high 12 bits | variant 10 |
// counter low 30 bits | 32 random bits.
std::string format(std::uint64_t ms, std::uint64_t counter, std::uint32_t tail) {
  std::array<std::uint8_t, 16> b{};
  for (int i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
  const std::uint64_t high = counter >> 30;        // 12 bits
  const std::uint64_t low = counter & 0x3FFFFFFF;  // 30 bits
  b[6] = static_cast<std::uint8_t>(0x70 | (high >> 8));
  b[7] = static_cast<std::uint8_t>(high);
  b[8] = static_cast<std::uint8_t>(0x80 | (low >> 24));
  b[9] = static_cast<std::uint8_t>(low >> 16);
  b[10] = static_cast<std::uint8_t>(low >> 8);
  b[11] = static_cast<std::uint8_t>(low);
  for (int i = 0; i < 4; ++i) b[12 + i] = static_cast<std::uint8_t>(tail >> (24 - 8 * i));
  return uuid_text(b);
}

}  // namespace uuid_detail

std::string uuid_text(const std::array<std::uint8_t, 16>& b) {
  // 8-4-4-4-12 hexadecimal digits, written in place.
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(36, '-');
  std::size_t at = 0;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (at == 8 || at == 13 || at == 18 || at == 23) ++at;
    out[at++] = kDigits[b[i] >> 4];
    out[at++] = kDigits[b[i] & 0xF];
  }
  return out;
}

std::uint64_t UuidV7Generator::random_u64() {
  if (pool_next_ + 8 > pool_.size()) {
    random_bytes(pool_);
    pool_next_ = 0;
  }
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | pool_[pool_next_++];
  return v;
}

std::string UuidV7Generator::next() {
  using namespace uuid_detail;
  const std::uint64_t now = unix_millis(clock_);
  std::uint64_t ms = 0;
  std::uint64_t counter = 0;
  std::uint32_t tail = 0;
  {
    std::lock_guard lock(mu_);
    if (now > last_ms_) {
      last_ms_ = now;
      counter_ = fresh_counter(random_u64());
    } else if (counter_ < kCounterMax) {
      ++counter_;
    } else {
      ++last_ms_;
      counter_ = fresh_counter(random_u64());
    }
    ms = last_ms_;
    counter = counter_;
    tail = static_cast<std::uint32_t>(random_u64());
  }
  return format(ms, counter, tail);
}

std::string new_uuid_v7() {
  static UuidV7Generator generator;
  return generator.next();
}

namespace uuid_detail {

std::array<std::uint8_t, 16> new_uuid_v4_bytes() {
  std::array<std::uint8_t, 16> b{};
  random_bytes(b);
  b[6] = static_cast<std::uint8_t>(0x40 | (b[6] & 0x0F));  // version 4
  b[8] = static_cast<std::uint8_t>(0x80 | (b[8] & 0x3F));  // variant 10
  return b;
}

}  // namespace uuid_detail

std::string new_uuid_v4() { return uuid_text(uuid_detail::new_uuid_v4_bytes()); }

std::string new_uuid_v4_hex() { return to_hex(uuid_detail::new_uuid_v4_bytes()); }

}  // namespace qm
