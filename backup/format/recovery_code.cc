/*
 * Turns a BackupKey into eight lines of text for paper and reads a typed copy back. Writing
 * appends a CRC-24 to the key bytes, spreads the result over 56 symbols and adds two check symbols
 * a line. Reading goes the other way: the header settles the version, each data line is checked
 * alone, and the CRC is tested over the joined result. Both directions share the layout constants
 * and crc_bytes, so a change of layout concerns both. Rendering and the two emit functions write
 * audit events; parsing and matching do not.
 */
#include "backup/format/recovery_code.h"

#include <algorithm>
#include <array>
#include <optional>

#include "backup/format/recovery_codec.h"
#include "errors/error.h"
#include "platform/text.h"
#include "toolkit/audit_emit.h"

namespace qm {
namespace backup::recovery_code_detail {

using recovery::kGroupBytes;
using recovery::kGroupSymbols;

constexpr std::string_view kHeader = "QMRC01";
constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kDataLines = 7;
constexpr std::size_t kLines = 1 + kDataLines;
constexpr std::size_t kCrcBytes = 3;
constexpr std::size_t kPackedBytes = BackupKey::kSize + kCrcBytes;
// 32 key bytes and 3 CRC bytes make 35, exactly 7 groups of 5, so no line needs padding.
static_assert(kPackedBytes == kDataLines * kGroupBytes, "one base32 group a line");
constexpr std::size_t kSymbols = kDataLines * kGroupSymbols;  // 56
constexpr std::size_t kLineSymbols = kGroupSymbols + 2;       // with its check
// "1: ABCD EFGH JK" and a line feed.
constexpr std::size_t kLineLength = 3 + 4 + 1 + 4 + 1 + 2 + 1;
// 6 header characters, a line feed and 7 lines of 16 make 119. render_code writes through an
// iterator without counting, so this sum is what keeps it inside its buffer.
static_assert(kHeader.size() + 1 + kDataLines * kLineLength == RecoveryCode::kLength);

// High byte first, with the top 8 of the 32 bits dropped: 0x00A2F1E7 becomes A2, F1, E7. Rendering
// and parsing both use this, so their byte order agrees.
std::array<std::uint8_t, kCrcBytes> crc_bytes(std::uint32_t crc) {
  return {static_cast<std::uint8_t>(crc >> 16), static_cast<std::uint8_t>(crc >> 8),
          static_cast<std::uint8_t>(crc)};
}

// The lines of the text with Unicode white space trimmed (a carriage return
// before a line feed with it), empty ones left out.
std::vector<std::string_view> non_empty_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = trim_unicode_white_space(text.substr(0, end));
    if (!line.empty()) lines.push_back(line);
    // Without a line feed this was the last line. Going on would remove npos + 1 characters, which
    // wraps to 0, and the loop would not end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Calls `each(cp)` for every character; an ill-formed sequence is passed as
// U+FFFD, which no reading accepts.
template <class Each>
void for_each_char(std::string_view text, Each&& each) {
  // The loop relies on next_code_point to move pos forward, also over an ill-formed sequence.
  std::size_t pos = 0;
  while (pos < text.size()) each(next_code_point(text, pos).value_or(U'\uFFFD'));
}

char32_t ascii_upper(char32_t c) { return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c; }

// The header with white space and "-" dropped, ASCII upper-cased and the
// look-alikes I, L and O read as the digits.
std::u32string cleaned_header(std::string_view line) {
  std::u32string out;
  for_each_char(line, [&](char32_t c) {
    if (is_unicode_white_space(c) || c == '-') return;
    // Upper-casing comes first so that a small l or o meets the look-alike tests: "q-m r c O l"
    // gives QMRC01.
    c = ascii_upper(c);
    if (c == 'I' || c == 'L') c = '1';
    if (c == 'O') c = '0';
    out.push_back(c);
  });
  return out;
}

bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }

// The version a header names, or none when the line is no header.
std::optional<std::uint8_t> header_version(std::string_view line) {
  const std::u32string header = cleaned_header(line);
  // The size counts characters, not bytes, and is tested first so that the index reads stay in
  // range.
  if (header.size() != 6 || !header.starts_with(U"QMRC") || !is_digit(header[4]) ||
      !is_digit(header[5])) {
    return std::nullopt;
  }
  // Two digits give 0 to 99, which fits the uint8_t.
  return static_cast<std::uint8_t>((header[4] - '0') * 10 + (header[5] - '0'));
}

// A data line without its label: the text after the first ":" when what
// stands before it is a number as people write one (digits, I, L, O);
// otherwise the whole line, ":" included.
std::string_view without_label(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return line;
  const std::string_view label = trim_unicode_white_space(line.substr(0, colon));
  // False from the start for an empty label, so a line that begins with ":" is kept whole.
  bool numeric = !label.empty();
  for_each_char(label, [&](char32_t c) {
    c = ascii_upper(c);
    numeric = numeric && (is_digit(c) || c == 'I' || c == 'L' || c == 'O');
  });
  // The label's number is not compared with the line's place; the order of the lines decides. A
  // line labelled "A:" stays whole, so the A and the colon are counted too and take it past ten
  // symbols.
  return numeric ? line.substr(colon + 1) : line;
}

// Reads data line `index` into its eight values; true when it holds exactly
// ten symbols (separators aside) whose last two check the first eight.
bool read_data_line(std::string_view line, std::uint8_t index,
                    std::span<std::uint8_t, kGroupSymbols> values) {
  std::array<std::uint8_t, 2> check{};
  std::size_t count = 0;
  bool all_symbols = true;
  for_each_char(without_label(line), [&](char32_t c) {
    if (is_unicode_white_space(c) || c == '-' || c == '_') return;
    const std::optional<std::uint8_t> value = recovery::decode_symbol(c);
    all_symbols = all_symbols && value.has_value();
    // Writes stop after eight values and two checks, however long the line is.
    if (value && count < kGroupSymbols) values[count] = *value;
    if (value && count >= kGroupSymbols && count < kLineSymbols)
      check[count - kGroupSymbols] = *value;
    // Unreadable characters count too, so the symbols after one keep their places.
    ++count;
  });
  // The check is worked out only when ten readable symbols were found and all eight values are
  // filled. After a false result, values may hold part of the line.
  return all_symbols && count == kLineSymbols && recovery::line_check(index, values) == check;
}

std::string_view outcome_word(CodeCheckOutcome outcome) {
  switch (outcome) {
    case CodeCheckOutcome::Matches:
      return "matches";
    case CodeCheckOutcome::DoesNotMatch:
      return "does_not_match";
    case CodeCheckOutcome::Indeterminate:
      return "indeterminate";
  }
  // Reached only by a value outside the enumerators, which an enum class can hold.
  return "indeterminate";
}

// Joins several lambdas into one callable with an overload for each. std::visit picks by type, and
// an alternative without a handler does not compile.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

}  // namespace backup::recovery_code_detail

std::string RecoveryCodeError::display() const {
  // Handlers that return a literal spell out std::string, because std::visit needs the same return
  // type from all of them.
  return std::visit(
      backup::recovery_code_detail::Overloaded{
          [](const NotARecoveryCode&) -> std::string {
            return "this does not look like a recovery code";
          },
          [](const UnsupportedVersion& e) {
            return svc_error::concat("this code is version ", e.found,
                                     "; this build reads version ", e.supported);
          },
          [](const WrongLineCount& e) {
            return svc_error::concat("expected ", e.expected, " lines, found ", e.found);
          },
          [](const UnreadableLines& e) {
            std::string text = "check these lines: ";
            for (std::size_t i = 0; i < e.lines.size(); ++i) {
              if (i > 0) text += ", ";
              text += std::to_string(e.lines[i]);
            }
            return text;
          },
          [](const LinesDisagree&) -> std::string {
            return "every line reads correctly on its own, but not together \u2014 check for two "
                   "lines swapped";
          },
      },
      value);
}

std::string_view RecoveryCodeError::audit_reason() const {
  return std::holds_alternative<UnsupportedVersion>(value) ? "unknown_version" : "transcription";
}

// Packs key and CRC into 35 bytes, encodes them to 56 symbol values, then writes the fixed layout
// character by character. The export event is recorded once the text is complete.
RecoveryCode recovery::render_code(const BackupKey& key, std::string_view destination_id) {
  using namespace backup::recovery_code_detail;
  SecretBytes packed = SecretBytes::zeroed(kPackedBytes);
  const auto key_bytes = key.bytes();
  std::copy(key_bytes.begin(), key_bytes.end(), packed.mutable_bytes().begin());
  const auto crc = crc_bytes(crc24(key_bytes));
  std::copy(crc.begin(), crc.end(), packed.mutable_bytes().begin() + BackupKey::kSize);
  SecretBytes values = SecretBytes::zeroed(kSymbols);
  encode_base32(packed.bytes(), values.mutable_bytes());

  SecretBytes text = SecretBytes::zeroed(RecoveryCode::kLength);
  auto out = text.mutable_bytes().begin();
  const auto put = [&](char c) { *out++ = static_cast<std::uint8_t>(c); };
  for (const char c : kHeader) put(c);
  put('\n');
  for (std::size_t line = 0; line < kDataLines; ++line) {
    // With line at 2, printed as "3:", these are symbols 16 to 23.
    const auto symbols = values.bytes().subspan(line * kGroupSymbols).first<kGroupSymbols>();
    put(static_cast<char>('1' + line));
    put(':');
    put(' ');
    for (std::size_t i = 0; i < kGroupSymbols; ++i) {
      if (i == 4) put(' ');
      put(kAlphabet[symbols[i]]);
    }
    put(' ');
    // line_check takes the position counted from 0, while the printed label counts from 1.
    // parse_code passes the same zero-based index, and the two must agree or no line would read.
    for (const std::uint8_t check : line_check(static_cast<std::uint8_t>(line), symbols)) {
      put(kAlphabet[check]);
    }
    put('\n');
  }
  audit_emit::emit_success(audit_emit::kBundleLifecycle, "backup_recovery_code_exported",
                           {{"destination_id", destination_id}});
  return RecoveryCode(std::move(text));
}

// Each test prepares the next: a line must exist before lines[0] is read, and exactly eight before
// the data lines are indexed. The version comes before the count, so a code of another version is
// named as such even when it has another number of lines.
std::expected<BackupKey, RecoveryCodeError> recovery::parse_code(std::string_view text) {
  using namespace backup::recovery_code_detail;
  using E = RecoveryCodeError;
  const std::vector<std::string_view> lines = non_empty_lines(text);
  if (lines.empty()) return std::unexpected(E{E::NotARecoveryCode{}});
  const std::optional<std::uint8_t> version = header_version(lines[0]);
  if (!version) return std::unexpected(E{E::NotARecoveryCode{}});
  if (*version != kVersion) return std::unexpected(E{E::UnsupportedVersion{*version, kVersion}});
  if (lines.size() != kLines) return std::unexpected(E{E::WrongLineCount{kLines, lines.size()}});

  SecretBytes values = SecretBytes::zeroed(kSymbols);
  // Failing lines are gathered, not returned at the first, so one attempt names all that need
  // another look. Values left behind by a failing line are never decoded.
  E::UnreadableLines failing;
  for (std::size_t i = 0; i < kDataLines; ++i) {
    const auto line_values =
        values.mutable_bytes().subspan(i * kGroupSymbols).first<kGroupSymbols>();
    if (!read_data_line(lines[1 + i], static_cast<std::uint8_t>(i), line_values)) {
      failing.lines.push_back(static_cast<std::uint8_t>(i + 1));
    }
  }
  if (!failing.lines.empty()) return std::unexpected(E{std::move(failing)});

  SecretBytes packed = SecretBytes::zeroed(kPackedBytes);
  symbols_to_bytes(values.bytes(), packed.mutable_bytes());
  // Both spans are views into packed: bytes 0 to 31 are the key, 32 to 34 the CRC.
  const auto key_bytes = packed.bytes().first<BackupKey::kSize>();
  const auto stored_crc = packed.bytes().subspan(BackupKey::kSize);
  // A line check covers only its own eight symbols; this is the one test that ties the seven lines
  // together.
  if (!std::ranges::equal(crc_bytes(crc24(key_bytes)), stored_crc)) {
    return std::unexpected(E{E::LinesDisagree{}});
  }
  return BackupKey(key_bytes);
}

std::expected<void, RecoveryCodeError> recovery::code_matches(const BackupKey& expected,
                                                              std::string_view text) {
  auto key = parse_code(text);
  // Passed on unchanged, so a code of another version still has "unknown_version" as its audit
  // reason.
  if (!key) return std::unexpected(std::move(key.error()));
  if (!(*key == expected))
    return std::unexpected(RecoveryCodeError{RecoveryCodeError::LinesDisagree{}});
  return {};
}

// A check that finds another key is still emitted as a success: the event says that the check was
// made, and the outcome field holds its result.
void recovery::emit_code_checked(std::string_view destination_id, CodeCheckOutcome outcome) {
  using namespace backup::recovery_code_detail;
  audit_emit::emit_success(audit_emit::kBundleLifecycle, "backup_recovery_code_checked",
                           {{"destination_id", destination_id},
                            {"outcome", outcome_word(outcome)},
                            {"unlocked", false}});
}

// Only the reason word is recorded; the failing line numbers and the version found stay out of the
// event.
void recovery::emit_code_rejected(std::string_view destination_id, const RecoveryCodeError& error) {
  using namespace backup::recovery_code_detail;
  audit_emit::emit_failure(audit_emit::kBundleLifecycleFailed, "backup_recovery_code_rejected",
                           {{"destination_id", destination_id}, {"reason", error.audit_reason()}});
}

}  // namespace qm
