// Long pairing codes: any text read as a pasted code, and any bytes read as
// a code's payload. Whatever reads renders to a code that reads back to the
// same address, pin and secret; a refusal is one of the reader's sentences.
#include <algorithm>
#include <string>

#include "backup/objects/errors/destination.h"
#include "backup/transport/host_pairing.h"
#include "fuzz/fuzz_support.h"

namespace qm::fuzz::pairing_code_fuzz {

using namespace qm;

void check(const std::expected<PairingDetails, SvcFileError>& read) {
  using namespace host_pairing;
  if (!read) {
    const auto* refused = read.error().get<svc_error::DestinationUnavailable>();
    const std::string_view reasons[] = {kNotPairingCode,    kRecoveryCode,   kTruncated,
                                        kVersionUnreadable, kNewerVersion,   kDamaged,
                                        kAddressUnusable,   kAddressNotText, kSecretUnusable};
    fuzz::expect(refused && std::ranges::find(reasons, refused->reason) != std::end(reasons),
                 "a refusal is one of the reader's sentences");
    return;
  }
  const PairingCode code = render_code(*read);
  const auto again = parse_code(code.text());
  fuzz::expect(again.has_value() && again->address() == read->address() &&
                   again->pin() == read->pin() && again->shared_secret() == read->shared_secret(),
               "a rendered code reads back to its details");
}

}  // namespace qm::fuzz::pairing_code_fuzz

int qm::fuzz::pairing_code_fuzz::one_input(const std::uint8_t* data, std::size_t size) {
  check(qm::host_pairing::parse_code(qm::fuzz::as_text(data, size)));
  check(qm::host_pairing::decode_payload({data, size}));
  return 0;
}
