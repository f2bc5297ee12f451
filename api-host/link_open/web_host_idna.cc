// IDNA for web hosts through ICU's UTS #46 implementation, set up as the URL
// standard asks: non-transitional, bidi and joiner rules checked, no STD3
// rules. ICU also reports the hyphen and length rules, which the standard
// does not apply to a browser's host; those reports are ignored.
//
// ICU converts a name label by label in place, moving the rest of the name
// each time it puts a converted label back: a host of many international
// labels would cost the square of its length. So the name is mapped once
// here, cut at its dots into runs of whole labels of bounded length, and
// each run converted on its own, which gives the same labels. A label's
// conversion depends on no other label but through the bidi rule: once any
// label of a name is right-to-left, every label must keep the rule. Each run
// that may hold a right-to-left label is therefore also converted beside a
// label of known direction, which tells whether it does and whether all its
// labels keep the rule; the name fails when one run holds such a label and
// one breaks the rule.
#include <unicode/idna.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <climits>
#include <cstdint>
#include <vector>

#include "api-host/link_open/web_host.h"

namespace qm::link_open {
namespace web_host_idna_detail {

constexpr std::uint32_t kOptions =
    UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII;

// CheckHyphens and VerifyDnsLength are off in the standard's call.
constexpr std::uint32_t kIgnoredErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// A run's length in UTF-16 units before it is cut at the next dot: ICU's
// cost within a run grows with its length times its labels.
constexpr std::int32_t kRunUnits = 256;

// Labels of known direction put beside a run: "1" breaks the bidi rule (a
// label may not begin with a digit) and is not right-to-left; Hebrew alef is
// right-to-left and keeps the rule.
constexpr char16_t kBreaksTheRule[] = u".1";
constexpr char16_t kRightToLeft[] = u".\u05D0";

// ICU's converter and the mapping it applies before it cuts a name into
// labels (its UTS #46 normalizer). Both are immutable once opened and may be
// used from any number of threads; nothing when ICU's data is missing.
struct Icu {
  const icu::IDNA* idna = nullptr;
  const icu::Normalizer2* mapping = nullptr;
};

const Icu* icu_uts46() {
  static const Icu* const opened = []() -> const Icu* {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* mapping =
        icu::Normalizer2::getInstance(nullptr, "uts46", UNORM2_COMPOSE, status);
    const icu::IDNA* idna = icu::IDNA::createUTS46Instance(kOptions, status);
    if (U_FAILURE(status) || mapping == nullptr || idna == nullptr) return nullptr;
    return new Icu{idna, mapping};
  }();
  return opened;
}

struct Converted {
  icu::UnicodeString ascii;
  std::uint32_t errors = 0;  // those not ignored
};

// One conversion; nothing when ICU cannot finish it (a label too long for
// its Punycode, no memory).
std::optional<Converted> convert(const icu::IDNA& idna, const icu::UnicodeString& name) {
  UErrorCode status = U_ZERO_ERROR;
  icu::IDNAInfo info;
  Converted out;
  idna.nameToASCII(name, out.ascii, info, status);
  if (U_FAILURE(status)) return std::nullopt;
  out.errors = info.getErrors() & ~kIgnoredErrors;
  return out;
}

// Whether the run converted beside `label` breaks the bidi rule (nothing
// when ICU cannot convert it).
std::optional<bool> breaks_bidi_beside(const icu::IDNA& idna, const icu::UnicodeString& run,
                                       const char16_t* label) {
  icu::UnicodeString name(run);
  name.append(label);
  const auto converted = convert(idna, name);
  if (!converted) return std::nullopt;
  return (converted->errors & UIDNA_ERROR_BIDI) != 0;
}

// The mapped name cut at dots into runs of whole labels, each at least
// kRunUnits long but the last; the dots cut at belong to no run. Each run
// is a read-only view of the mapped name.
std::vector<icu::UnicodeString> runs_of(const icu::UnicodeString& mapped) {
  std::vector<icu::UnicodeString> runs;
  std::int32_t start = 0;
  for (std::int32_t i = 0; i < mapped.length(); ++i) {
    if (mapped[i] == u'.' && i - start >= kRunUnits) {
      runs.push_back(mapped.tempSubString(start, i - start));
      start = i + 1;
    }
  }
  runs.push_back(mapped.tempSubString(start));
  return runs;
}

// Whether a run may hold a right-to-left label: one of its characters is
// right-to-left or an Arabic digit, or it holds Punycode, whose characters
// only the conversion decodes. Most runs are asked nothing more.
bool may_hold_right_to_left(const icu::UnicodeString& run) {
  for (std::int32_t i = 0; i < run.length();) {
    const UChar32 c = run.char32At(i);
    const UCharDirection direction = u_charDirection(c);
    if (direction == U_RIGHT_TO_LEFT || direction == U_RIGHT_TO_LEFT_ARABIC ||
        direction == U_ARABIC_NUMBER) {
      return true;
    }
    i += U16_LENGTH(c);
  }
  return run.indexOf(u"xn--", 4, 0) >= 0;
}

// The name fails the bidi rule when one run holds a right-to-left label
// (beside "1", it breaks the rule) and one run has a label that breaks the
// rule (beside alef, it does). Nothing when it fails or cannot be told.
bool keeps_bidi_rule(const icu::IDNA& idna, const std::vector<icu::UnicodeString>& runs) {
  bool right_to_left = false;
  for (const icu::UnicodeString& run : runs) {
    if (!may_hold_right_to_left(run)) continue;
    const auto breaks = breaks_bidi_beside(idna, run, kBreaksTheRule);
    if (!breaks) return false;
    if (*breaks) {
      right_to_left = true;
      break;
    }
  }
  if (!right_to_left) return true;
  for (const icu::UnicodeString& run : runs) {
    const auto breaks = breaks_bidi_beside(idna, run, kRightToLeft);
    if (!breaks || *breaks) return false;
  }
  return true;
}

}  // namespace web_host_idna_detail

std::optional<std::string> idna_to_ascii(std::string_view domain) {
  namespace detail = web_host_idna_detail;
  const detail::Icu* icu = detail::icu_uts46();
  if (icu == nullptr || domain.size() > INT32_MAX / 4) return std::nullopt;
  // Bytes that are not UTF-8 become U+FFFD, which the conversion refuses.
  const icu::UnicodeString source = icu::UnicodeString::fromUTF8(
      icu::StringPiece(domain.data(), static_cast<std::int32_t>(domain.size())));
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString mapped = icu->mapping->normalize(source, status);
  if (U_FAILURE(status)) return std::nullopt;
  const std::vector<icu::UnicodeString> runs = detail::runs_of(mapped);
  std::string out;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const auto converted = detail::convert(*icu->idna, runs[i]);
    if (!converted || converted->errors != 0) return std::nullopt;
    if (i > 0) out += '.';
    converted->ascii.toUTF8String(out);
  }
  if (!detail::keeps_bidi_rule(*icu->idna, runs)) return std::nullopt;
  return out;
}

}  // namespace qm::link_open
