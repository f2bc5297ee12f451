// The paired host's pairing request bodies, as any client may send them:
// the first byte chooses the reader (hello body, confirm body, or the hello
// and confirm routes of a host offering a code), the rest is the body.
// Whatever reads is read again, the same, from the body this program's
// client writes for it; the routes answer only with their statuses.
#include <array>

#include "backup/transport/host_pairing_exchange.h"
#include "fuzz/fuzz_support.h"
#include "host/host_short_pairing.h"

namespace qm::fuzz::host_pairing_request_fuzz {

qm::ShortCodePairing& offering_host() {
  static const std::array<std::uint8_t, 5> kPassword = {1, 2, 3, 4, 5};
  static qm::ShortCodePairing host(
      qm::SecretBytes(kPassword), qm::CertificatePin{}, std::chrono::hours(24), qm::system_clock(),
      []() -> std::expected<qm::HandedPairing, qm::PairingWriteError> {
        return std::unexpected(qm::PairingWriteError{"never made", false});
      },
      [](const std::string&) {});
  return host;
}

}  // namespace qm::fuzz::host_pairing_request_fuzz

int qm::fuzz::host_pairing_request_fuzz::one_input(const std::uint8_t* data, std::size_t size) {
  using namespace qm;
  if (size == 0) return 0;
  const std::string_view body = fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      const auto message = host_short_pairing::read_hello(body);
      if (!message) break;
      const auto again = host_short_pairing::read_hello(host_pairing_short::hello_body(*message));
      fuzz::expect(again == message, "a hello body reads back as the client writes it");
      break;
    }
    case 1: {
      const auto confirm = host_short_pairing::read_confirm(body);
      if (!confirm) break;
      const auto again = host_short_pairing::read_confirm(
          host_pairing_short::confirm_body(confirm->session_id, confirm->confirmation));
      fuzz::expect(again && again->session_id == confirm->session_id &&
                       again->confirmation == confirm->confirmation,
                   "a confirm body reads back as the client writes it");
      break;
    }
    case 2: {
      const PairingAnswer answer = offering_host().hello(body);
      fuzz::expect(answer.status == 200 || answer.status == 400, "hello answers 200 or 400");
      break;
    }
    default: {
      const PairingAnswer answer = offering_host().confirm(body);
      fuzz::expect(answer.status == 400 || answer.status == 404,
                   "a confirmation without a session answers 400 or 404");
      break;
    }
  }
  return 0;
}
