// The conversion of international hosts, run by run, against ICU converting
// the whole name at once (the former implementation, kept here only as the
// reference): the same ASCII name, or the same refusal, for generated hosts
// of every kind of label, long ones among them, and with right-to-left labels
// far apart from labels that break the bidi rule.
#include <gtest/gtest.h>
#include <unicode/uidna.h>

#include <climits>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "api-host/link_open/web_host.h"

namespace qm::link_open::web_host_idna_test {

// ---- the reference: ICU's conversion of the whole name, asked twice ----

constexpr std::uint32_t kOptions =
    UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII;
constexpr std::uint32_t kIgnoredErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

const UIDNA* reference_converter() {
  static const UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* opened = uidna_openUTS46(kOptions, &status);
    return U_SUCCESS(status) ? opened : nullptr;
  }();
  return idna;
}

std::optional<std::int32_t> reference_convert(const UIDNA* idna, std::string_view domain, char* out,
                                              std::int32_t capacity) {
  UErrorCode status = U_ZERO_ERROR;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const std::int32_t length = uidna_nameToASCII_UTF8(
      idna, domain.data(), static_cast<std::int32_t>(domain.size()), out, capacity, &info, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) return length;
  if (U_FAILURE(status) || (info.errors & ~kIgnoredErrors) != 0) return std::nullopt;
  return length;
}

std::optional<std::string> reference_to_ascii(std::string_view domain) {
  const UIDNA* idna = reference_converter();
  if (idna == nullptr || domain.size() > INT32_MAX / 4) return std::nullopt;
  const auto needed = reference_convert(idna, domain, nullptr, 0);
  if (!needed) return std::nullopt;
  std::string out(static_cast<std::size_t>(*needed), '\0');
  const auto written = reference_convert(idna, domain, out.data(), *needed);
  if (!written || *written != *needed) return std::nullopt;
  return out;
}

// ---- generated hosts ----

// Pieces of labels. Left to right: ASCII in both cases, digits and hyphens,
// letters outside ASCII, the deviation characters, Punycode of good labels,
// characters the mapping turns into dots. Right to left: Hebrew and Arabic
// letters and Arabic digits. The rest may fail a label: joiners and the
// marks and letters their rules look at, Punycode labels bad and good,
// percent escapes (decoded before the conversion), bytes that are not
// UTF-8, characters that are disallowed or removed.
const std::vector<std::string_view> kLeftToRight = {
    "a",       "Z",          "q7",     "0",      "-",      "\u00e9",     "\u00c9",
    "\u00df",  "\u03c2",     "\u0432", "\u4e2d", "\u3002", "\uff0e",     "xn--nxasmq6b",
    "xn--zca", "xn--55qx5d", "\u0130", "\uFB01", "\u1E9E", "\U0001F600", "%C3%A9"};
const std::vector<std::string_view> kRightToLeft = {"\u05d0", "\u05d1", "\u0628", "\u0644",
                                                    "\u0661", "\u06f1", "\u0660", "xn--4db"};
const std::vector<std::string_view> kRisky = {"\u200c",
                                              "\u200d",
                                              "\u094d",
                                              "\u0915",
                                              "\u0301",
                                              "\uff61",
                                              "\u2488",
                                              "\u00ad",
                                              "xn--",
                                              "XN--",
                                              "xn--a",
                                              "xn--ls8h",
                                              "xn--mgbh0fb",
                                              "xn--a-",
                                              "--",
                                              "%2e",
                                              "%D7%90",
                                              "%zz",
                                              "%",
                                              "\xff",
                                              "\xc3",
                                              "\xed\xa0\x80",
                                              "\xef\xbf\xbd",
                                              "\x7f",
                                              " ",
                                              "_",
                                              "!",
                                              "\u2260",
                                              "\u2070",
                                              "\U000E0100",
                                              "\u0345",
                                              std::string_view("\0", 1)};

class Random {
 public:
  explicit Random(unsigned seed) : engine_(seed) {}
  std::size_t below(std::size_t n) { return engine_() % n; }

  // Labels joined by dots until the host is at least `bytes` long; now and
  // then an empty label or a trailing dot. Each host has its own share of
  // right-to-left labels and of risky pieces, from none to many, so that
  // long hosts convert as often as they fail.
  std::string host(std::size_t bytes) {
    const std::size_t right_to_left = std::vector<std::size_t>{0, 0, 1, 3}[below(4)];
    const std::size_t risky = std::vector<std::size_t>{0, 0, 1, 20, 400}[below(5)];
    std::string out;
    do {
      if (!out.empty()) out += '.';
      if (below(40) == 0) continue;
      const bool rtl = below(4) < right_to_left;
      for (std::size_t k = 1 + below(4); k > 0; --k) {
        const auto& pieces = below(1000) < risky ? kRisky : rtl ? kRightToLeft : kLeftToRight;
        const std::string_view piece = pieces[below(pieces.size())];
        // Punycode stands for a whole label, but for a risky piece.
        if (piece.starts_with("xn--") && &pieces != &kRisky) {
          if (k == 1) out += piece;
          continue;
        }
        out += piece;
      }
    } while (out.size() < bytes);
    if (below(8) == 0) out += '.';
    return out;
  }

 private:
  std::mt19937 engine_;
};

void expect_as_reference(std::string_view host) {
  const std::string decoded = percent_decoded(host);
  const auto want = reference_to_ascii(decoded);
  const auto got = idna_to_ascii(decoded);
  ASSERT_EQ(got, want) << "host (" << host.size() << " bytes, first 200): " << host.substr(0, 200);
}

TEST(IdnaToAscii, ShortHostsConvertAsTheWholeNameDoes) {
  Random random(131);
  for (int round = 0; round < 4000; ++round) expect_as_reference(random.host(random.below(40)));
  for (const std::string_view host : {"",
                                      ".",
                                      "..",
                                      "a..b",
                                      "xn--",
                                      "xn--.",
                                      "\u05d0",
                                      "1.\u05d0",
                                      "\u05d0.1",
                                      "a.\u05d0",
                                      "\u0628\u0661",
                                      "\u0628\u0661.1",
                                      "a\u200db",
                                      "\u0915\u094d\u200d\u0937",
                                      "\u00df.de",
                                      "\u03c2.gr",
                                      "xn--zca.de",
                                      "a\u3002b\uff0ec",
                                      "\u24881.a",
                                      "\xff.a",
                                      "A\u00adB"}) {
    expect_as_reference(host);
  }
}

// Hosts past the length a run is cut at, so that their labels fall in
// several runs: the same as the whole name.
TEST(IdnaToAscii, LongHostsConvertAsTheWholeNameDoes) {
  Random random(262);
  for (const std::size_t bytes : {200u, 300u, 600u, 1200u, 5000u}) {
    for (int round = 0; round < 60; ++round) expect_as_reference(random.host(bytes));
  }
  expect_as_reference(random.host(64 * 1024));
  std::string many_labels;
  while (many_labels.size() < 64 * 1024) many_labels += "\u00e9a.";
  expect_as_reference(many_labels + "example");
  std::string one_long_label;
  while (one_long_label.size() < 64 * 1024) one_long_label += "\u00e9";
  expect_as_reference(one_long_label);
  expect_as_reference(std::string(64 * 1024, 'a') + ".\u00e9");
}

// Once one label is right-to-left, every label of the name must keep the
// bidi rule, however far apart they stand: a label that begins with a digit
// fails the name then, and only then.
TEST(IdnaToAscii, TheBidiRuleHoldsAcrossTheWholeName) {
  std::string middle;
  for (int i = 0; i < 400; ++i) middle += i % 2 == 0 ? "b." : "\u00e9.";
  const std::vector<std::string> hosts = {
      "1a." + middle + "\u05d0",      "\u05d0." + middle + "1a",
      "1a." + middle + "xn--4db",     "xn--4db." + middle + "1a",
      "1a." + middle + "example",     middle + "\u05d0",
      "\u05d0." + middle + "a1",      "\u0628\u0661." + middle + "\u06f1a",
      "a." + middle + "\u0628\u0661", "\u05d0." + middle + "\u0301a",
      "\u05d0." + middle + "a-",      "\u05d0." + middle + "1",
  };
  for (const std::string& host : hosts) expect_as_reference(host);
  EXPECT_EQ(idna_to_ascii("1a." + middle + "\u05d0"), std::nullopt);
  EXPECT_EQ(idna_to_ascii("\u05d0." + middle + "1a"), std::nullopt);
  EXPECT_NE(idna_to_ascii("1a." + middle + "example"), std::nullopt);
}

}  // namespace qm::link_open::web_host_idna_test
