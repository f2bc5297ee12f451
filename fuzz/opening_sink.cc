// Sealed objects as an opening receives them: any bytes, split into writes
// of any sizes, go into an OpeningSink (chunk size 65536, a fixed key). The
// first input byte chooses the split; the rest is the object. Whatever
// happens, the sink reports exactly the plaintext it wrote, and a failed
// write is reported again by finish; opening whole, into a vector or into
// secure memory, agrees with it.
#include <algorithm>
#include <array>
#include <string>

#include "backup/format/envelope_stream.h"
#include "fuzz/fuzz_support.h"

namespace qm::fuzz::opening_sink {

// The key of the seeds: bytes 0, 1, ..., 31.
constexpr std::array<std::uint8_t, 32> key() {
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i);
  return out;
}

class Collect final : public ByteWriter {
 public:
  IoResult<std::size_t> write(std::span<const std::uint8_t> bytes) override {
    text.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return bytes.size();
  }
  IoResult<void> flush() override { return {}; }
  std::string text;
};

}  // namespace qm::fuzz::opening_sink

int qm::fuzz::opening_sink_fuzz::one_input(const std::uint8_t* data, std::size_t size) {
  using namespace qm;
  using namespace qm::fuzz::opening_sink;
  if (size == 0) return 0;
  std::uint32_t state = data[0] * 2654435761u + 1;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  static constexpr auto kKey = key();
  Collect out;
  envelope::OpeningSink sink(kKey, 65'536, out);
  bool failed = false;
  while (!rest.empty() && !failed) {
    state = state * 1103515245u + 12345u;
    const std::size_t piece = std::min<std::size_t>(rest.size(), 1 + (state >> 8) % 70'000);
    auto n = sink.write(rest.first(piece));
    failed = !n;
    if (n) qm::fuzz::expect(*n == piece, "a write takes every byte");
    rest = rest.subspan(piece);
  }
  auto total = std::move(sink).finish();
  if (failed) qm::fuzz::expect(!total.has_value(), "finish reports a failed write");
  if (total) qm::fuzz::expect(*total == out.text.size(), "the total is the plaintext written");
  auto whole = envelope::open_to_vec(65'536, kKey, std::span(data + 1, size - 1));
  if (total && whole) {
    qm::fuzz::expect(std::string(whole->begin(), whole->end()) == out.text,
                     "split and whole writes open alike");
  }
  auto secret = envelope::open_to_secret(65'536, kKey, std::span(data + 1, size - 1));
  qm::fuzz::expect(secret.has_value() == whole.has_value(),
                   "opening into secure memory succeeds exactly when opening whole does");
  if (secret && whole) {
    qm::fuzz::expect(std::ranges::equal(secret->bytes(), *whole),
                     "opening into secure memory gives the same plaintext");
  }
  return 0;
}
