/*
 * Checks the codec against fixed values and against two independent programs, gpg for the CRC-24
 * and Python for base32. Both comparisons follow one path: random_inputs makes repeatable data, a
 * single child process handles all the inputs, and lines_of splits its output into one line per
 * input, matched by position. The tests therefore need sh, gpg and python3 on the machine. The
 * last test covers decode_symbol alone, with no outside peer.
 */
#include "backup/format/recovery_codec.h"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "backup/format/key_material.h"
#include "platform/hex.h"
#include "testing/backup/streams.h"
#include "testing/test_support.h"

namespace qm::backup::recovery_codec_test {

using recovery::crc24;

// Random inputs of every length from 0 to `count` - 1, the same on every run.
std::vector<std::vector<std::uint8_t>> random_inputs(std::size_t count, std::size_t step = 1) {
  // The fixed seed and the standard's exact definition of mt19937 make a failing input come back
  // on the next run.
  std::mt19937 random(20261215);
  std::vector<std::vector<std::uint8_t>> inputs;
  for (std::size_t n = 0; n < count; ++n) {
    // Lengths are multiples of step: 40 and 7 give 0, 7, 14 and so on up to 273 bytes.
    std::vector<std::uint8_t> bytes(n * step);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    inputs.push_back(std::move(bytes));
  }
  return inputs;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(Crc24, TheOpenPgpCheckValues) {
  EXPECT_EQ(crc24(testing::byte_span("123456789")), 0x21CF02u);
  // With no bytes the loop in crc24 never runs, so the initial value comes back unchanged.
  EXPECT_EQ(crc24({}), 0xB704CEu);
  // The line check's example: index 0, then the values 0 to 7.
  const std::vector<std::uint8_t> line = {0, 0, 1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(crc24(line), 0xC5EE0Au);
  const std::array<std::uint8_t, 8> values = {0, 1, 2, 3, 4, 5, 6, 7};
  const auto check = recovery::line_check(0, values);
  EXPECT_EQ(std::string({recovery::kAlphabet[check[0]], recovery::kAlphabet[check[1]]}), "GA");
}

// gpg's ASCII armor ends in "=" and the base64 of the CRC-24 of the data.
TEST(Crc24, AgreesWithTheChecksumOfGpgArmor) {
  testing::TempDir dir;
  const auto inputs = random_inputs(40, 7);
  // The second "sh" becomes $0, so "$@" holds just the paths appended below. The echo gives an
  // input without a checksum line a line of its own, which keeps later results aligned and cannot
  // equal an expected sum.
  std::vector<std::string> argv = {
      "sh", "-c",
      "for f in \"$@\"; do gpg --homedir \"$GNUPGHOME_DIR\" --batch --quiet --enarmor < \"$f\" "
      "| grep '^=' || echo missing; done",
      "sh"};
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto path = dir / ("input" + std::to_string(i));
    testing::write_text(path, std::string(inputs[i].begin(), inputs[i].end()));
    argv.push_back(path.string());
  }
  std::filesystem::create_directory(dir / "gnupg");
  // gpg warns about a home directory that group or others can access, so only the owner gets
  // permissions.
  std::filesystem::permissions(dir / "gnupg", std::filesystem::perms::owner_all);
  // The script takes gpg's home from this variable, so it has to be set before run_program starts;
  // the user's own keyring stays out of the test.
  testing::ScopedEnv home("GNUPGHOME_DIR", (dir / "gnupg").c_str());
  const auto run = testing::run_program(argv);
  ASSERT_EQ(run.status, 0);
  const auto sums = lines_of(run.out);
  // Fatal on a mismatch, because the loop below indexes sums by input number.
  ASSERT_EQ(sums.size(), inputs.size()) << run.out;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const std::uint32_t crc = crc24(inputs[i]);
    // Most significant byte first, as the armor stores it. Three bytes make four base64 characters
    // without padding: the empty input's 0xB704CE becomes "=twTO".
    const std::uint8_t stored[] = {static_cast<std::uint8_t>(crc >> 16),
                                   static_cast<std::uint8_t>(crc >> 8),
                                   static_cast<std::uint8_t>(crc)};
    EXPECT_EQ(sums[i], "=" + key_material::base64_encode(stored))
        << "input of " << inputs[i].size();
  }
}

// Crockford's alphabet puts the same 5-bit values in other characters than
// RFC 4648's: Python's encoder, its output mapped onto ours, is the peer.
TEST(Base32, GroupsMatchPythonsEncoderMappedOntoTheAlphabet) {
  // Sizes run from 0 to 75 bytes in fives, so encode_base32 gets whole groups and Python adds no
  // padding.
  const auto inputs = random_inputs(16, 5);
  std::vector<std::string> argv = {
      "python3", "-c",
      "import base64, sys\n"
      "rfc = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567'\n"
      "ours = '0123456789ABCDEFGHJKMNPQRSTVWXYZ'\n"
      "for h in sys.argv[1:]:\n"
      "    print('=' + base64.b32encode(bytes.fromhex(h)).decode().translate(str.maketrans(rfc, "
      "ours)))\n"};
  // The empty input becomes an empty argument, for which Python prints a bare "=", so it is
  // compared like the others.
  for (const auto& input : inputs) argv.push_back(to_hex(input));
  const auto run = testing::run_program(argv);
  ASSERT_EQ(run.status, 0);
  const auto encoded = lines_of(run.out);
  ASSERT_EQ(encoded.size(), inputs.size()) << run.out;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    std::vector<std::uint8_t> values(inputs[i].size() / 5 * 8);
    recovery::encode_base32(inputs[i], values);
    std::string text = "=";
    // at() throws on a value above 31, where operator[] would read past the alphabet.
    for (const std::uint8_t v : values) text += recovery::kAlphabet.at(v);
    EXPECT_EQ(text, encoded[i]) << to_hex(inputs[i]);

    std::vector<std::uint8_t> back(inputs[i].size());
    recovery::symbols_to_bytes(values, back);
    // values was compared with Python's result just above, so a mismatch here alone points to
    // symbols_to_bytes.
    EXPECT_EQ(back, inputs[i]);
  }
}

TEST(Base32, ReadsTypedCharactersLeniently) {
  for (std::size_t v = 0; v < 32; ++v) {
    const char upper = recovery::kAlphabet[v];
    // tolower leaves digits as they are, so for values 0 to 9 both checks read the same character.
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(upper)));
    EXPECT_EQ(recovery::decode_symbol(static_cast<char32_t>(upper)), v) << upper;
    EXPECT_EQ(recovery::decode_symbol(static_cast<char32_t>(lower)), v) << lower;
  }
  for (const char32_t one : {U'I', U'i', U'L', U'l'}) EXPECT_EQ(recovery::decode_symbol(one), 1);
  for (const char32_t zero : {U'O', U'o'}) EXPECT_EQ(recovery::decode_symbol(zero), 0);
  // U is left out of the alphabet; nothing outside ASCII passes for a
  // symbol, however alike it looks (Cyrillic A, full-width A and 1).
  for (const char32_t none : {U'U', U'u', U'-', U'_', U':', U' ', U'\0', U'\u0410', U'\uFF21',
                              U'\uFF11', U'\u0131', U'\u212A', static_cast<char32_t>(0x80 + 'A')}) {
    EXPECT_FALSE(recovery::decode_symbol(none).has_value()) << static_cast<std::uint32_t>(none);
  }
}

}  // namespace qm::backup::recovery_codec_test
