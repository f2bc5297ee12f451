// Short pairing codes: any text read as a typed code. A text that reads
// gives a password whose rendered code reads back to it; a refusal is one
// of the reader's sentences.
#include <algorithm>
#include <string>

#include "backup/objects/errors/destination.h"
#include "backup/transport/host_pairing_short.h"
#include "fuzz/fuzz_support.h"

int qm::fuzz::short_pairing_code_fuzz::one_input(const std::uint8_t* data, std::size_t size) {
  using namespace qm;
  using namespace qm::host_pairing_short;
  const auto password = parse_code(fuzz::as_text(data, size));
  if (!password) {
    const auto* refused = password.error().get<svc_error::DestinationUnavailable>();
    const std::string_view reasons[] = {kNotPairingCode, kRecoveryCode, kLongCode,      kNoVersion,
                                        kNewerVersion,   kWrongLength,  kNotInAlphabet, kDamaged};
    fuzz::expect(refused && std::ranges::find(reasons, refused->reason) != std::end(reasons),
                 "a refusal is one of the reader's sentences");
    return 0;
  }
  fuzz::expect(password->size() == kPasswordBytes, "a password is five bytes");
  const ShortPairingCode code = render_code(
      std::span<const std::uint8_t, kPasswordBytes>(password->bytes().data(), kPasswordBytes));
  fuzz::expect(code.text().size() == ShortPairingCode::kLength, "a short code is 17 characters");
  const auto again = parse_code(code.text());
  fuzz::expect(again.has_value() && *again == *password,
               "a rendered code reads back to its password");
  return 0;
}
