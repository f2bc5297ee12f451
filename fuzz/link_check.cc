// The external link check on any bytes, as an href from the front end. Also
// exercises the audit label and the opener's URI form of whatever the check
// allows, and the reading of a web host as a browser reads it: a host read
// is ASCII without a forbidden character and reads back as itself, and the
// IPv4 address inside an IPv4-mapped one reads as an address.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api-host/link_open/link_open.h"
#include "api-host/link_open/web_host.h"
#include "fuzz/fuzz_support.h"

namespace qm::fuzz::link_check_fuzz {

bool is_host_char(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte > 0x20 && byte < 0x7F &&
         std::string_view("#/<>?@\\^|%").find(c) == std::string_view::npos;
}

void check_web_host(std::string_view text) {
  using qm::fuzz::expect;
  const auto host = qm::link_open::web_link_host(text);
  if (!host) return;
  expect(!host->name.empty() && std::ranges::all_of(host->name, is_host_char),
         "a web host is ASCII without a forbidden character");
  const auto again = qm::link_open::parse_web_host(host->name);
  expect(again && *again == *host, "a web host reads back as itself");
  if (host->mapped_ipv4) {
    const auto ipv4 = qm::link_open::parse_web_host(*host->mapped_ipv4);
    expect(ipv4 && ipv4->name == *host->mapped_ipv4, "a mapped IPv4 address reads as an address");
  }
}

}  // namespace qm::fuzz::link_check_fuzz

int qm::fuzz::link_check_fuzz::one_input(const std::uint8_t* data, std::size_t size) {
  const std::string_view href = qm::fuzz::as_text(data, size);
  const auto target = qm::link_open::check_external_link(href);
  (void)qm::link_open::link_scheme_label(href);
  (void)qm::link_open::http_link_host(href);
  if (target) (void)qm::link_open::opener_uri(*target);
  check_web_host(href);
  return 0;
}
