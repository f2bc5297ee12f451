// IDNA for web hosts through ICU's UTS #46 implementation, set up as the URL
// standard asks: non-transitional, bidi and joiner rules checked, no STD3
// rules. ICU also reports the hyphen and length rules, which the standard
// does not apply to a browser's host; those reports are ignored.
#include <unicode/uidna.h>

#include <climits>
#include <cstdint>

#include "api-host/link_open/web_host.h"

namespace qm::link_open {
namespace web_host_idna_detail {

constexpr std::uint32_t kOptions =
    UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII;

// CheckHyphens and VerifyDnsLength are off in the standard's call.
constexpr std::uint32_t kIgnoredErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// The one converter: ICU's UTS #46 object is immutable once opened and may
// be used from any number of threads; nothing when ICU's data is missing.
const UIDNA* converter() {
  static const UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* opened = uidna_openUTS46(kOptions, &status);
    return U_SUCCESS(status) ? opened : nullptr;
  }();
  return idna;
}

// One conversion into `out` of `capacity` bytes; the length it needs, or
// nothing when the name fails.
std::optional<std::int32_t> convert(const UIDNA* idna, std::string_view domain, char* out,
                                    std::int32_t capacity) {
  UErrorCode status = U_ZERO_ERROR;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const std::int32_t length = uidna_nameToASCII_UTF8(
      idna, domain.data(), static_cast<std::int32_t>(domain.size()), out, capacity, &info, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) return length;
  if (U_FAILURE(status) || (info.errors & ~kIgnoredErrors) != 0) return std::nullopt;
  return length;
}

}  // namespace web_host_idna_detail

std::optional<std::string> idna_to_ascii(std::string_view domain) {
  namespace detail = web_host_idna_detail;
  const UIDNA* idna = detail::converter();
  if (idna == nullptr || domain.size() > INT32_MAX / 4) return std::nullopt;
  const auto needed = detail::convert(idna, domain, nullptr, 0);
  if (!needed) return std::nullopt;
  std::string out(static_cast<std::size_t>(*needed), '\0');
  const auto written = detail::convert(idna, domain, out.data(), *needed);
  if (!written || *written != *needed) return std::nullopt;
  return out;
}

}  // namespace qm::link_open
