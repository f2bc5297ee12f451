// Certificate pins: any text read as a typed or stored pin. A text that
// reads gives a pin whose display form is 79 characters and reads back to
// it; one that does not is refused with one of the reader's two reasons.
#include "backup/objects/errors/destination.h"
#include "backup/transport/fingerprint.h"
#include "fuzz/fuzz_support.h"

int qm::fuzz::certificate_pin_fuzz::one_input(const std::uint8_t* data, std::size_t size) {
  using namespace qm;
  const auto pin = fingerprint::parse_hex(fuzz::as_text(data, size));
  if (!pin) {
    const auto* refused = pin.error().get<svc_error::DestinationUnavailable>();
    fuzz::expect(refused && (refused->reason == fingerprint::kNotHexadecimal ||
                             refused->reason == fingerprint::kWrongLength),
                 "a refusal carries one of the two reasons");
    return 0;
  }
  const std::string shown = fingerprint::to_hex(*pin);
  fuzz::expect(shown.size() == fingerprint::kDisplayChars, "a display form is 79 characters");
  const auto again = fingerprint::parse_hex(shown);
  fuzz::expect(again.has_value() && *again == *pin, "a display form reads back to its pin");
  return 0;
}
