/*
 * Checks short codes by rendering passwords, altering the text and parsing it again. Each parse is
 * reduced to one string, "read" or the refusal's reason, which lets tables and loops compare
 * outcomes directly. A password with hand-picked symbols gives a known code for the exact cases,
 * while random passwords exercise the round trip and the error detection.
 */
#include "backup/transport/host_pairing_short.h"

#include <gtest/gtest.h>

#include <string>

#include "backup/format/recovery_codec.h"
#include "backup/objects/errors/destination.h"

namespace qm::backup::host_pairing_short_test {

using Password = std::array<std::uint8_t, host_pairing_short::kPasswordBytes>;

Password to_array(const SecretBytes& secret) {
  Password out{};
  // The copy runs to the end of the secret, not of the array, so the secret must hold no more than
  // five bytes.
  std::copy(secret.bytes().begin(), secret.bytes().end(), out.begin());
  return out;
}

// The reason a refusal carries, or "read".
std::string outcome(std::string_view text) {
  const auto read = host_pairing_short::parse_code(text);
  if (read) return "read";
  const auto* unavailable = read.error().get<svc_error::DestinationUnavailable>();
  // The "another error" text equals none of the expected reasons, so a refusal of the wrong type
  // fails the comparison and shows itself in the output.
  return unavailable ? unavailable->reason : "another error: " + read.error().display();
}

std::string code_of(const Password& password) {
  return std::string(host_pairing_short::render_code(password).text());
}

// A password whose symbols are 1, 0, 1, 0, …: its code shows the digits
// people type as I, L and O.
Password ones_and_zeros() {
  const std::array<std::uint8_t, 8> values = {1, 0, 1, 0, 1, 0, 1, 0};
  Password password{};
  recovery::symbols_to_bytes(values, password);
  return password;
}

TEST(ShortPairingCode, RendersAndReadsBackEveryPassword) {
  for (int round = 0; round < 200; ++round) {
    const Password password = to_array(host_pairing_short::new_password());
    const std::string code = code_of(password);
    ASSERT_EQ(code.size(), ShortPairingCode::kLength);
    EXPECT_TRUE(code.starts_with("QMPS1-"));
    // Six characters of "QMPS1-" and five symbols come first, which puts the second dash at index
    // 11.
    EXPECT_EQ(code[11], '-');
    const auto read = host_pairing_short::parse_code(code);
    ASSERT_TRUE(read.has_value()) << outcome(code);
    EXPECT_EQ(to_array(*read), password);
  }
}

TEST(ShortPairingCode, ChecksUseBothWeightSets) {
  // Values 1, 0, 1, 0, …: odd weights 1 + 5 + 9 + 13 = 28 ("W"), falling
  // weights 8 + 6 + 4 + 2 = 20 ("M").
  const auto check = host_pairing_short::check_symbols(ones_and_zeros());
  EXPECT_EQ(std::string(check.data(), 2), "WM");
  EXPECT_EQ(code_of(ones_and_zeros()), "QMPS1-10101-010WM");
}

TEST(ShortPairingCode, ReadsWhatPeopleTypeAlike) {
  const Password password = ones_and_zeros();
  const std::string cases[] = {
      "QMPS1-10101-010WM", "  qmps1-10101-010wm \n",           "QMPS1 10101 010WM",
      "QMPS110101010WM",   "QMPS1-1 0-1 0 1\t0 1\u3000 0-W M", "QMPS1-I0L0I-OIOWM",
      "qmps1-lolol-olowm",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    const auto read = host_pairing_short::parse_code(text);
    ASSERT_TRUE(read.has_value()) << outcome(text);
    EXPECT_EQ(to_array(*read), password);
  }
}

TEST(ShortPairingCode, RefusesWithTheFirstFaultFound) {
  using namespace host_pairing_short;
  // The reason shows which check fired. The é takes two bytes in UTF-8 yet counts as one
  // character, since the case expects the alphabet refusal and not the length one. In "10111" the
  // fourth symbol rises from 0 to 1, so the odd sum becomes 28 + 7 = 35, or 3 modulo 32, and the
  // falling sum 20 + 5 = 25; neither matches W (28) or M (20).
  const struct {
    std::string name, text;
    std::string_view reason;
  } cases[] = {
      {"a good code", "QMPS1-10101-010WM", "read"},
      {"nothing", "", kNotPairingCode},
      {"QMP", "QMP", kNotPairingCode},
      {"another word", "QMPX1-10101-010WM", kNotPairingCode},
      {"a recovery code", "QMRC01\n1: 0000-0000-00", kRecoveryCode},
      {"a long code", "QMPR01-ABCDEFGH-JKMNPQRS", kLongCode},
      {"a long code in lower case", "qmpr01-abcdefgh", kLongCode},
      {"QMPS alone", "QMPS", kNoVersion},
      {"a blank before the version", "QMPS 1-10101-010WM", kNoVersion},
      {"a dash before the version", "QMPS-1-10101-010WM", kNoVersion},
      {"a letter for the version", "QMPSI-10101-010WM", kNoVersion},
      {"version 2", "QMPS2-10101-010WM", kNewerVersion},
      {"version 0", "QMPS0-10101-010WM", kNewerVersion},
      {"nine characters", "QMPS1-10101-010W", kWrongLength},
      {"eleven characters", "QMPS1-10101-010WMM", kWrongLength},
      {"no characters", "QMPS1-", kWrongLength},
      {"a U", "QMPS1-1010U-010WM", kNotInAlphabet},
      {"a non-ASCII letter", "QMPS1-1010\u00e9-010WM", kNotInAlphabet},
      {"a wrong check symbol", "QMPS1-10101-010WN", kDamaged},
      {"a payload symbol changed", "QMPS1-10111-010WM", kDamaged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.text), c.reason);
  }
  // `outcome` looks only at the bare reason, so the full displayed text, with its leading words,
  // is checked here.
  const auto refused = host_pairing_short::parse_code("QMPS2-10101-010WM");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "backup destination is unavailable: " + std::string(kNewerVersion));
}

// Data index i (0 to 9) of a rendered code stands at 6 + i + (i >= 5).
std::size_t at(std::size_t i) { return 6 + i + (i >= 5 ? 1 : 0); }

TEST(ShortPairingCode, EveryChangeAndNeighbourSwapIsDamaged) {
  const std::string damaged(host_pairing_short::kDamaged);
  for (int round = 0; round < 100; ++round) {
    const std::string code = code_of(to_array(host_pairing_short::new_password()));
    // Covers the two check symbols as well as the payload. A changed payload symbol shifts the odd
    // sum by an odd weight times a difference of 1 to 31, which is never a multiple of 32.
    for (std::size_t i = 0; i < 10; ++i) {
      for (const char symbol : recovery::kAlphabet) {
        if (symbol == code[at(i)]) continue;
        std::string changed = code;
        changed[at(i)] = symbol;
        ASSERT_EQ(outcome(changed), damaged) << code << " -> " << changed;
      }
    }
    // Only the seven neighbouring pairs within the payload are swapped, including the pair on
    // either side of the dash.
    for (std::size_t i = 0; i + 1 < 8; ++i) {
      // Swapping equal symbols leaves the code unchanged, and it would rightly be read.
      if (code[at(i)] == code[at(i + 1)]) continue;
      std::string swapped = code;
      std::swap(swapped[at(i)], swapped[at(i + 1)]);
      ASSERT_EQ(outcome(swapped), damaged) << code << " -> " << swapped;
    }
  }
}

}  // namespace qm::backup::host_pairing_short_test
