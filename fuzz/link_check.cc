// The external link check on any bytes, as an href from
// the front end. Also exercises the audit label and the opener's URI form
// of whatever the check allows.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api-host/link_open/link_open.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view href(reinterpret_cast<const char*>(data), size);
  const auto target = qm::link_open::check_external_link(href);
  (void)qm::link_open::link_scheme_label(href);
  (void)qm::link_open::http_link_host(href);
  if (target) (void)qm::link_open::opener_uri(*target);
  return 0;
}
