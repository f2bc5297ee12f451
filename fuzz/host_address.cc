// Paired-host addresses: any text read as a stored address, as the host
// exchange and the host program read theirs. An address that reads is
// written back in a form that reads as the same address, its socket address
// carries the same address, and the part before the port reads alone.
#include "backup/transport/host_address.h"

#include "fuzz/fuzz_support.h"

int qm::fuzz::host_address_fuzz::one_input(const std::uint8_t* data, std::size_t size) {
  using namespace qm;
  const std::string_view text = fuzz::as_text(data, size);
  (void)IpAddress::parse(text);
  const auto address = StoredAddress::parse(text);
  if (!address) return 0;
  fuzz::expect(StoredAddress::parse(address->text()) == address,
               "an address's text reads back to it");
  sockaddr_storage raw;
  (void)address->to_sockaddr(raw);
  fuzz::expect(IpAddress::from_sockaddr(raw) == address->ip(),
               "the socket address carries the address");
  fuzz::expect(IpAddress::parse(address->ip().text()) == address->ip(),
               "the address alone reads back to it");
  return 0;
}
