/*
 * Checks how a pin is shown, read back, refused and compared. The tests work from one known pin
 * and its display text, and the reading tests build inputs by replacing or cutting parts of that
 * text. The accepted spellings must all give the same pin; the refused ones must give the exact
 * reason.
 */
#include "backup/transport/fingerprint.h"

#include <gtest/gtest.h>

#include <string>

#include "backup/objects/errors/destination.h"

namespace qm::backup::fingerprint_test {

// Each byte holds its own index, 0x00 to 0x1f, so a lost or swapped byte shows in the text.
CertificatePin counting_pin() {
  CertificatePin pin;
  for (std::size_t i = 0; i < pin.bytes.size(); ++i) pin.bytes[i] = static_cast<std::uint8_t>(i);
  return pin;
}

constexpr std::string_view kCountingDisplay =
    "0001-0203-0405-0607-0809-0a0b-0c0d-0e0f-1011-1213-1415-1617-1819-1a1b-1c1d-1e1f";

// The search goes on after the inserted text, so replacing "0" by "0--" does not find its own zero
// again. from must not be empty, or the loop would never end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string upper(std::string text) {
  // std::toupper is undefined for most negative values, which a plain char may hold; hence the
  // cast to unsigned char.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Gives a string for success too, so a text read by mistake shows up as a mismatch in the table.
std::string refusal(std::string_view text) {
  const auto read = fingerprint::parse_hex(text);
  if (read) return "read";
  const auto* unavailable = read.error().get<svc_error::DestinationUnavailable>();
  return unavailable ? unavailable->reason : "another error: " + read.error().display();
}

TEST(Fingerprint, DisplayFormIsSixteenGroupsOfFour) {
  const std::string shown = fingerprint::to_hex(counting_pin());
  EXPECT_EQ(shown, kCountingDisplay);
  EXPECT_EQ(shown.size(), fingerprint::kDisplayChars);
  EXPECT_EQ(fingerprint::parse_hex(shown), counting_pin());
}

TEST(Fingerprint, ReadsEveryLenientFormAsTheSamePin) {
  const std::string shown(kCountingDisplay);
  const std::string plain = replace_all(shown, "-", "");
  // Some rows put separators between the two digits of a byte, as "0--1" for 0x01, so the
  // stripping must come before the pairing.
  const struct {
    std::string name, text;
  } cases[] = {
      {"plain digits", plain},
      {"upper case", upper(shown)},
      {"spaces for dashes", replace_all(shown, "-", " ")},
      {"tabs", replace_all(shown, "-", "\t")},
      {"line breaks", replace_all(shown, "-", "\r\n")},
      {"white space round it", "  \n" + shown + "\t\n"},
      {"dashes anywhere", "-" + replace_all(plain, "0", "0--") + "-"},
      {"ideographic space", replace_all(shown, "-", "\u3000")},
      {"no-break and narrow spaces", replace_all(plain, "1", "\u00a01\u202f")},
      {"next line and paragraph separator", replace_all(plain, "f", "f\u0085\u2029")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pin = fingerprint::parse_hex(c.text);
    ASSERT_TRUE(pin.has_value()) << pin.error().display();
    EXPECT_EQ(*pin, counting_pin());
  }
}

TEST(Fingerprint, RefusesWithTheReasonThatApplies) {
  const std::string plain = replace_all(std::string(kCountingDisplay), "-", "");
  const std::string not_hex(fingerprint::kNotHexadecimal);
  const std::string wrong_length(fingerprint::kWrongLength);
  // The rows with a "g" keep 64 characters, so the character alone can be at fault. Dropping one
  // digit leaves an odd 63 and dropping two an even 62, hence their different reasons.
  const struct {
    std::string name, text, reason;
  } cases[] = {
      {"63 digits", plain.substr(1), not_hex},
      {"62 digits", plain.substr(2), wrong_length},
      {"66 digits", plain + "00", wrong_length},
      {"nothing", "", wrong_length},
      {"only dashes and blanks", "- -\t-", wrong_length},
      {"a g", "g" + plain.substr(1), not_hex},
      {"a g at the end", plain.substr(0, 63) + "g", not_hex},
      {"zero-width space is no white space", replace_all(plain, "1a", "1\u200ba"), not_hex},
      {"full-width digit", "\uff10" + plain.substr(1), not_hex},
      {"ill-formed byte", plain.substr(0, 32) + "\xff" + plain.substr(32), not_hex},
      {"NUL", plain.substr(0, 32) + std::string(1, '\0') + plain.substr(32), not_hex},
      {"a colon-separated form", replace_all(plain, "0", "0:"), not_hex},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal(c.text), c.reason);
  }
  const auto refused = fingerprint::parse_hex(plain.substr(2));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "backup destination is unavailable: a fingerprint must be 32 bytes");
}

TEST(Fingerprint, PinsDifferingInOneByteAreUnequal) {
  // The first and the last byte, so a comparison that stopped short would be caught; the flip
  // turns 0x00 into 0x80 and 0x1f into 0x9f.
  for (std::size_t i : {std::size_t{0}, std::size_t{31}}) {
    CertificatePin other = counting_pin();
    other.bytes[i] ^= 0x80;
    EXPECT_FALSE(other == counting_pin());
  }
}

}  // namespace qm::backup::fingerprint_test
