// The host's side of short-code pairing as it reaches this computer: the
// first byte chooses the reader (hello reply, confirm reply, or the host's
// SPAKE2 message against a fixed client state), the rest is the input.
// Whatever a reply holds, reading it never fails but as NotUnderstood, and a
// host message is accepted only at 33 bytes beginning "A".
#include <array>

#include "backup/transport/host_pairing_exchange.h"
#include "fuzz/fuzz_support.h"

int qm::fuzz::pairing_reply_fuzz::one_input(const std::uint8_t* data, std::size_t size) {
  using namespace qm;
  using namespace qm::host_pairing_short;
  if (size == 0) return 0;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      const auto hello = read_hello(input);
      fuzz::expect(hello || hello.error() == PairingFailure::NotUnderstood,
                   "an unreadable hello reply is NotUnderstood");
      break;
    }
    case 1: {
      const auto confirm = read_confirm(input);
      fuzz::expect(confirm || confirm.error() == PairingFailure::NotUnderstood,
                   "an unreadable confirm reply is NotUnderstood");
      break;
    }
    default: {
      static const std::array<std::uint8_t, 5> kPassword = {1, 2, 3, 4, 5};
      static const std::array<std::uint8_t, 64> kWide = {7, 7, 7};
      static const auto client = spake2_start_with(Spake2Side::B, kPassword, kWide);
      fuzz::expect(client.has_value(), "a fixed client state starts");
      const auto k = spake2_finish(*client, input);
      fuzz::expect(k ? input.size() == kMessageBytes && input[0] == 'A' && k->size() == 32
                     : k.error() == PairingFailure::NotUnderstood,
                   "only a 33-byte message from side A gives a key");
      break;
    }
  }
  return 0;
}
