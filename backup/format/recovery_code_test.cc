/*
 * Tests the recovery code from both sides: keys are rendered and read back, and rendered texts are
 * altered to see what reading forgives and what it refuses. The helpers split a code into lines,
 * change a line or a symbol and join the lines again, so that a case differs from a valid code in
 * a known way. code_of_packed builds a code with valid line checks from any 35 bytes, which lets
 * the whole-code CRC be tested apart from them. The last test captures the log and compares the
 * events, then searches it for pieces of the key.
 */
#include "backup/format/recovery_code.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backup/format/key_material.h"
#include "backup/format/recovery_codec.h"
#include "platform/text.h"
#include "testing/test_support.h"

namespace qm::backup::recovery_code_test {

using E = RecoveryCodeError;
using Read = std::expected<BackupKey, RecoveryCodeError>;

// Bytes step by 11 from seed * 37, modulo 256: seed 7 starts at 259, which is 3, then 14, 25 and
// so on. As 37 is odd, two different seeds give different first bytes and so different keys.
BackupKey key_of(std::uint8_t seed) {
  std::array<std::uint8_t, BackupKey::kSize> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(seed * 37 + i * 11);
  return BackupKey(bytes);
}

// A code's lines without their line feeds.
std::vector<std::string> lines_of(std::string_view code) {
  // A closing line feed adds no empty last entry, so a rendered code gives exactly eight: the
  // header at index 0 and data line n at index n. The tests index by this.
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < code.size();) {
    const std::size_t end = code.find('\n', start);
    // When no line feed is left, end is npos and the length far too large; substr cuts it to the
    // end of the text.
    lines.emplace_back(code.substr(start, end - start));
    start = end == std::string_view::npos ? code.size() : end + 1;
  }
  return lines;
}

// The separator follows the last line too, so joining the lines of a rendered code gives back the
// same text, character for character.
std::string joined(const std::vector<std::string>& lines, std::string_view separator = "\n") {
  std::string text;
  for (const auto& line : lines) text += line + std::string(separator);
  return text;
}

// Copies the text while the returned RecoveryCode still lives, since the view from text() ends
// with it. Each call also records an export event.
std::string rendered(const BackupKey& key) {
  return std::string(recovery::render_code(key, "dest-render").text());
}

// The code of 35 packed bytes with correct line checks: a code whose
// whole-code CRC need not agree.
std::string code_of_packed(std::span<const std::uint8_t, 35> packed) {
  std::array<std::uint8_t, 56> values{};
  recovery::encode_base32(packed, values);
  std::string text = "QMRC01\n";
  for (std::uint8_t line = 0; line < 7; ++line) {
    const auto symbols = std::span(values).subspan(line * 8u).first<8>();
    text += std::to_string(line + 1) + ": ";
    for (std::size_t i = 0; i < 8; ++i)
      text += std::string(i == 4 ? " " : "") + recovery::kAlphabet[symbols[i]];
    const auto check = recovery::line_check(line, symbols);
    text += std::string(" ") + recovery::kAlphabet[check[0]] + recovery::kAlphabet[check[1]] + "\n";
  }
  return text;
}

// Another symbol in place of the one at `at` of data line `line` (1 to 7):
// position 0 to 7 among its data symbols, 8 and 9 its checks.
std::string with_symbol(std::vector<std::string> lines, std::size_t line, std::size_t at,
                        std::uint8_t value) {
  // "n: XXXX XXXX CC": the data symbols stand at 3-6 and 8-11, the checks at 13-14.
  static constexpr std::size_t kColumn[] = {3, 4, 5, 6, 8, 9, 10, 11, 13, 14};
  // The lines came in by value, so the caller's own stay valid and can be used for the next
  // change.
  lines[line][kColumn[at]] = recovery::kAlphabet[value];
  return joined(lines);
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  // Moves past the inserted text, so a replacement that contains what was searched for is not
  // replaced again. The searched text must not be empty: it would be found at every place and the
  // loop would not end.
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Names the result for a failure message without printing the key.
std::string described(const Read& read) {
  return read ? std::string("a key") : read.error().display();
}

TEST(RecoveryCode, RendersOneHundredNineteenCharactersThatReadBack) {
  for (const std::uint8_t seed : {0, 1, 2, 200}) {
    const BackupKey key = key_of(seed);
    const RecoveryCode code = recovery::render_code(key, "dest-1");
    ASSERT_EQ(code.text().size(), RecoveryCode::kLength);
    const auto lines = lines_of(code.text());
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0], "QMRC01");
    for (std::size_t i = 1; i < 8; ++i) {
      EXPECT_EQ(lines[i].substr(0, 3), std::to_string(i) + ": ");
      // 3 for the label, 4 + 1 + 4 for the data symbols and 1 + 2 for the checks; the line feed
      // that lines_of took off would make 16.
      EXPECT_EQ(lines[i].size(), 15u);
    }
    EXPECT_TRUE(code.text().ends_with('\n'));
    EXPECT_EQ(code.text().find('\r'), std::string_view::npos);
    auto read = recovery::parse_code(code.text());
    // An ASSERT, because the next line dereferences the result, which needs a value.
    ASSERT_TRUE(read.has_value()) << read.error().display();
    EXPECT_TRUE(*read == key);
  }
  // A key of all zero and all one bits fill whole lines with one symbol.
  for (const std::uint8_t fill : {0x00, 0xFF}) {
    // The first six lines hold 30 of the 32 bytes; the seventh holds the last two and the CRC.
    std::array<std::uint8_t, 32> bytes;
    bytes.fill(fill);
    const BackupKey key(bytes);
    auto read = recovery::parse_code(rendered(key));
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(*read == key);
  }
}

// Key bytes 0 to 31, written out by an independent rendering.
TEST(RecoveryCode, TheCodeOfAKnownKey) {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  // The first line can be followed by hand: bytes 0, 1, 2, 3, 4 are 40 bits, which split into the
  // five-bit values 0, 0, 0, 16, 4, 0, 24, 4 and print as 000G 40R4. The seventh, 3RFT 5WF7,
  // unpacks to 1E 1F A2 F1 E7: key bytes 30 and 31, then the three CRC bytes, high byte first.
  EXPECT_EQ(rendered(BackupKey(bytes)),
            "QMRC01\n"
            "1: 000G 40R4 4H\n"
            "2: 0M30 E209 TW\n"
            "3: 185G R38E N0\n"
            "4: 1W81 24GK D5\n"
            "5: 2GAH C5RR MX\n"
            "6: 34D1 P70X Z4\n"
            "7: 3RFT 5WF7 TP\n");
}

// One text and what reading it must give. The name labels a failure and also marks the one
// unaltered case in the loop below.
struct ReadCase {
  const char* name;
  std::string text;
  std::optional<RecoveryCodeError> error;  // none: reads as the key
};

TEST(RecoveryCode, ReadsLenientlyAndRefusesPrecisely) {
  const BackupKey key = key_of(7);
  const std::string code = rendered(key);
  const auto lines = lines_of(code);
  const auto with_line = [&](std::size_t at, std::string line) {
    auto edited = lines;
    edited[at] = std::move(line);
    return joined(edited);
  };
  const auto data_lines = [&](auto&& edit) {
    auto edited = lines;
    for (std::size_t i = 1; i < 8; ++i) edited[i] = edit(edited[i]);
    return joined(edited);
  };
  auto swapped = lines;
  // The whole lines trade places, labels included. Reading does not compare a label's number with
  // the position, so it is the line check, which covers the position, that fails both.
  std::swap(swapped[3], swapped[4]);
  auto extra = lines;
  // What this line says does not matter: nine lines are refused by the count before a data line is
  // read.
  extra.push_back("8: 0000 0000 00");
  auto short_code = lines;
  short_code.pop_back();
  // Replaces the first data symbol, at column 3. The new one may be several bytes long, as the
  // Cyrillic letter is, and still counts as one character when read.
  const auto bad_symbol = [&](std::size_t line, std::string_view symbol) {
    return with_line(line, lines[line].substr(0, 3) + std::string(symbol) + lines[line].substr(4));
  };
  const std::uint8_t first_of_2 = *recovery::decode_symbol(static_cast<unsigned char>(lines[2][3]));
  const std::uint8_t first_of_5 = *recovery::decode_symbol(static_cast<unsigned char>(lines[5][3]));
  auto two_bad = lines;
  // Adding 1 modulo 32 gives another symbol in every case, with 31 going to 0. with_symbol returns
  // the joined text, so it is split again before the second change.
  two_bad = lines_of(with_symbol(two_bad, 2, 0, (first_of_2 + 1) % 32));
  two_bad = lines_of(with_symbol(two_bad, 5, 0, (first_of_5 + 1) % 32));

  const ReadCase cases[] = {
      {"the rendered code", code, std::nullopt},
      {"Windows line endings and blank lines anywhere",
       "\r\n \r\n" + joined(lines, "\r\n\r\n\t \r\n") + "\u00a0\r\n", std::nullopt},
      {"no final line feed", code.substr(0, code.size() - 1), std::nullopt},
      {"header qmrc-01", with_line(0, "qmrc-01"), std::nullopt},
      {"header Q M R C 0 1", with_line(0, "Q M R C 0 1"), std::nullopt},
      {"header QMRCOl", with_line(0, "QMRCOl"), std::nullopt},
      {"lines without labels", data_lines([](const std::string& l) { return l.substr(3); }),
       std::nullopt},
      {"dashes and underscores between groups",
       data_lines([](std::string l) { return replaced(replaced(l, " ", "-"), ": -", ": _"); }),
       std::nullopt},
      {"no separators at all",
       data_lines([](std::string l) { return replaced(l.substr(3), " ", ""); }), std::nullopt},
      {"lower case", ascii_lower(code), std::nullopt},
      {"labels I:, L: and O: dropped like numbers", data_lines([](const std::string& l) {
         const char label = l[0] == '1' ? 'I' : l[0] == '2' ? 'l' : l[0] == '3' ? 'O' : l[0];
         return std::string(1, label) + l.substr(1);
       }),
       std::nullopt},
      {"labels with spaces around them",
       data_lines([](const std::string& l) { return " " + l.substr(0, 1) + " :" + l.substr(2); }),
       std::nullopt},
      {"look-alike letters for 0 and 1",
       data_lines([](std::string l) { return replaced(replaced(l, "1", "l"), "0", "O"); }),
       std::nullopt},
      {"no-break spaces inside a line",
       data_lines([](std::string l) { return replaced(l, " ", "\u00a0"); }), std::nullopt},

      {"empty text", "", E{E::NotARecoveryCode{}}},
      {"blank text", " \r\n\t\n\u3000\n", E{E::NotARecoveryCode{}}},
      {"header QMRC1", with_line(0, "QMRC1"), E{E::NotARecoveryCode{}}},
      {"header QMRC001", with_line(0, "QMRC001"), E{E::NotARecoveryCode{}}},
      {"header QMRC_01 keeps its underscore", with_line(0, "QMRC_01"), E{E::NotARecoveryCode{}}},
      {"a data line first", joined({lines.begin() + 1, lines.end()}), E{E::NotARecoveryCode{}}},
      {"header QMRC02", with_line(0, "QMRC02"), E{E::UnsupportedVersion{2, 1}}},
      {"header QMRC00", with_line(0, "QMRC00"), E{E::UnsupportedVersion{0, 1}}},
      {"version before the line count", "QMRC99\n", E{E::UnsupportedVersion{99, 1}}},
      {"one line too many", joined(extra), E{E::WrongLineCount{8, 9}}},
      {"one line short", joined(short_code), E{E::WrongLineCount{8, 7}}},
      {"the header alone", "QMRC01\n\n", E{E::WrongLineCount{8, 1}}},
      {"lines 2 and 5 with a wrong symbol", joined(two_bad), E{E::UnreadableLines{{2, 5}}}},
      {"lines 3 and 4 exchanged, labels too", joined(swapped), E{E::UnreadableLines{{3, 4}}}},
      {"a letter label", with_line(6, "A:" + lines[6].substr(2)), E{E::UnreadableLines{{6}}}},
      {"U in a data line", bad_symbol(1, "U"), E{E::UnreadableLines{{1}}}},
      {"a Cyrillic letter", bad_symbol(2, "\u0410"), E{E::UnreadableLines{{2}}}},
      {"a full-width letter", bad_symbol(3, "\uFF21"), E{E::UnreadableLines{{3}}}},
      {"an ill-formed byte", bad_symbol(4, "\xC3"), E{E::UnreadableLines{{4}}}},
      {"a symbol left out", with_line(7, replaced(lines[7], " ", "").substr(0, 11)),
       E{E::UnreadableLines{{7}}}},
      {"a symbol too many", with_line(7, lines[7] + "0"), E{E::UnreadableLines{{7}}}},
      {"every line", data_lines([](const std::string& l) { return l + "0"; }),
       E{E::UnreadableLines{{1, 2, 3, 4, 5, 6, 7}}}},
  };
  for (const auto& c : cases) {
    const Read read = recovery::parse_code(c.text);
    if (!c.error) {
      // Guards the table itself: a forgiving case whose edit changed nothing would pass without
      // testing anything. Comparing with a string_view compares the characters, where two const
      // char* would compare addresses.
      EXPECT_TRUE(c.text != code || c.name == std::string_view("the rendered code")) << c.name;
      ASSERT_TRUE(read.has_value()) << c.name << ": " << described(read);
      EXPECT_TRUE(*read == key) << c.name;
    } else {
      ASSERT_FALSE(read.has_value()) << c.name;
      EXPECT_EQ(read.error(), *c.error) << c.name << ": " << described(read);
    }
  }
}

// Every one of the 31 other symbols at every position of every line,
// checks included, fails that line and that line alone.
TEST(RecoveryCode, EverySingleSymbolChangeFailsItsLine) {
  const auto lines = lines_of(rendered(key_of(3)));
  // 7 lines, 10 positions and 31 other symbols make 2170 altered codes. The counter is a uint8_t
  // so that it fits the braces of UnreadableLines below without narrowing.
  for (std::uint8_t line = 1; line <= 7; ++line) {
    for (std::size_t at = 0; at < 10; ++at) {
      for (std::uint8_t value = 0; value < 32; ++value) {
        const std::string text = with_symbol(lines, line, at, value);
        // One of the 32 values is the symbol already there; that text is the valid code and would
        // read.
        if (text == joined(lines)) continue;
        const Read read = recovery::parse_code(text);
        ASSERT_FALSE(read.has_value()) << "line " << int(line) << " at " << at;
        ASSERT_EQ(read.error(), (E{E::UnreadableLines{{line}}})) << described(read);
      }
    }
  }
}

TEST(RecoveryCode, LinesThatCheckButDisagreeAsAWhole) {
  const BackupKey key = key_of(9);
  std::array<std::uint8_t, 35> packed{};
  std::copy(key.bytes().begin(), key.bytes().end(), packed.begin());
  const std::uint32_t crc = recovery::crc24(key.bytes());
  // High byte first, the order crc_bytes gives; in another order the check of the unaltered code
  // below would fail.
  packed[32] = static_cast<std::uint8_t>(crc >> 16);
  packed[33] = static_cast<std::uint8_t>(crc >> 8);
  packed[34] = static_cast<std::uint8_t>(crc);
  // Shows that the code built here reads before it is altered, so the failure below comes from the
  // changed byte alone.
  ASSERT_TRUE(recovery::parse_code(code_of_packed(packed)).has_value());
  packed[5] ^= 0x10;  // the key changes, its CRC does not
  const Read read = recovery::parse_code(code_of_packed(packed));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), E{E::LinesDisagree{}});
}

TEST(RecoveryCode, MatchesOnlyTheKeyItCarries) {
  const BackupKey key = key_of(4);
  const std::string code = rendered(key);
  EXPECT_TRUE(recovery::code_matches(key, code).has_value());
  EXPECT_TRUE(recovery::code_matches(key, ascii_lower(code)).has_value());

  // Parsing succeeds here, since the code is whole; it is the comparison with the other key that
  // fails.
  const auto other = recovery::code_matches(key_of(5), code);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error(), E{E::LinesDisagree{}});
  EXPECT_EQ(other.error().audit_reason(), "transcription");

  // 7 skips "QMRC01" and its line feed. The data lines stay valid, so the header alone causes the
  // refusal.
  const auto newer = recovery::code_matches(key, "QMRC02\n" + code.substr(7));
  ASSERT_FALSE(newer.has_value());
  EXPECT_EQ(newer.error(), (E{E::UnsupportedVersion{2, 1}}));
  EXPECT_EQ(newer.error().audit_reason(), "unknown_version");
}

TEST(RecoveryCode, ErrorTexts) {
  const std::pair<E, std::string_view> cases[] = {
      {E{E::NotARecoveryCode{}}, "this does not look like a recovery code"},
      {E{E::UnsupportedVersion{2, 1}}, "this code is version 2; this build reads version 1"},
      {E{E::WrongLineCount{8, 9}}, "expected 8 lines, found 9"},
      {E{E::UnreadableLines{{2, 5}}}, "check these lines: 2, 5"},
      {E{E::UnreadableLines{{7}}}, "check these lines: 7"},
      {E{E::LinesDisagree{}},
       "every line reads correctly on its own, but not together \u2014 check for two lines "
       "swapped"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.display(), text);
    // The expected reason follows from the alternative held, so a new row needs only its error and
    // text.
    EXPECT_EQ(error.audit_reason(), std::holds_alternative<E::UnsupportedVersion>(error.value)
                                        ? "unknown_version"
                                        : "transcription");
  }
}

// The events name the destination and a word; the code and the key never
// reach the trail, whole or in part.
TEST(RecoveryCode, EventsCarryTheDestinationAndAWordOnly) {
  // Stands before render_code, whose export event is the first one expected.
  testing::LogCapture log;
  const BackupKey key = key_of(6);
  const std::string code = std::string(recovery::render_code(key, "dest-ev").text());
  recovery::emit_code_checked("dest-ev", CodeCheckOutcome::Matches);
  recovery::emit_code_checked("dest-ev", CodeCheckOutcome::DoesNotMatch);
  recovery::emit_code_checked("dest-ev", CodeCheckOutcome::Indeterminate);
  // Matching records nothing by itself; the rejected event comes from the separate call below.
  const auto rejected = recovery::code_matches(key_of(8), code);
  ASSERT_FALSE(rejected.has_value());
  recovery::emit_code_rejected("dest-ev", rejected.error());
  recovery::emit_code_rejected("dest-ev", E{E::UnsupportedVersion{3, 1}});

  // Events are gathered category by category, not by time: first the successes, then the failures.
  // The expected list follows that order, and a failure emitted earlier would still be listed
  // last.
  std::vector<std::string> events;
  for (const auto& line : log.lines_for("quillmark.bundle_lifecycle")) {
    events.push_back(testing::audit_event(line));
  }
  for (const auto& line : log.lines_for("quillmark.bundle_lifecycle_failed")) {
    events.push_back(testing::audit_event(line));
    EXPECT_NE(line.find(" WARN "), std::string::npos) << line;
  }
  const std::vector<std::string> expected = {
      "backup_recovery_code_exported destination_id=dest-ev",
      "backup_recovery_code_checked destination_id=dest-ev outcome=matches unlocked=false",
      "backup_recovery_code_checked destination_id=dest-ev outcome=does_not_match unlocked=false",
      "backup_recovery_code_checked destination_id=dest-ev outcome=indeterminate unlocked=false",
      "backup_recovery_code_rejected destination_id=dest-ev reason=transcription",
      "backup_recovery_code_rejected destination_id=dest-ev reason=unknown_version",
  };
  EXPECT_EQ(events, expected);

  // The whole key in base64 and, from the loop, fourteen groups of four data symbols, so that even
  // half a line of the code in the log is found.
  std::vector<std::string> secrets = {key_material::base64_encode(key.bytes())};
  for (const auto& line : lines_of(code)) {
    // Lets the data lines through and drops the header, whose second character is M and not a
    // colon. The length test comes first so that the index is in range.
    if (line.size() > 3 && line[1] == ':') {
      secrets.push_back(line.substr(3, 4));
      secrets.push_back(line.substr(8, 4));
    }
  }
  // Goes through all captured lines, not only those of the two audit categories.
  for (const auto& line : log.lines()) {
    for (const auto& secret : secrets) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

}  // namespace qm::backup::recovery_code_test
