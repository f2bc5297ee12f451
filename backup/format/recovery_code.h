// The recovery code: a destination's BackupKey itself written for paper, in
// eight lines of 119 characters in all:
//
//   QMRC01
//   1: XXXX XXXX CC     (seven lines like it)
//
// The 56 symbols carry the 32 key bytes and their CRC-24; each line ends in
// two check symbols over its position and its eight symbols. Reading is
// lenient about what people change when they copy (case, white space, "-"
// and "_", blank lines, line labels, the look-alike letters I, L and O) and
// precise about what it refuses: every line that fails is named.
//
// The code is the key: it never reaches an audit field, a log or an error
// text. The rendered text and every working buffer live in secure memory,
// overwritten with zeros when released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backup/format/backup_key.h"
#include "backup/format/secret_bytes.h"

namespace qm {

// Why a typed text does not give a key.
struct RecoveryCodeError {
  // "this does not look like a recovery code"
  struct NotARecoveryCode {
    friend bool operator==(const NotARecoveryCode&, const NotARecoveryCode&) = default;
  };
  // "this code is version {found}; this build reads version {supported}"
  struct UnsupportedVersion {
    std::uint8_t found = 0;
    std::uint8_t supported = 1;
    friend bool operator==(const UnsupportedVersion&, const UnsupportedVersion&) = default;
  };
  // "expected {expected} lines, found {found}" (non-empty lines)
  struct WrongLineCount {
    std::size_t expected = 8;
    std::size_t found = 0;
    friend bool operator==(const WrongLineCount&, const WrongLineCount&) = default;
  };
  // "check these lines: 2, 5" (data lines counted from 1, ascending)
  struct UnreadableLines {
    std::vector<std::uint8_t> lines;
    friend bool operator==(const UnreadableLines&, const UnreadableLines&) = default;
  };
  // Every line checks but the whole does not: two lines exchanged, or the
  // code of another key.
  struct LinesDisagree {
    friend bool operator==(const LinesDisagree&, const LinesDisagree&) = default;
  };

  std::variant<NotARecoveryCode, UnsupportedVersion, WrongLineCount, UnreadableLines, LinesDisagree>
      value;

  std::string display() const;
  // The audit reason: "unknown_version" for another version, else
  // "transcription".
  std::string_view audit_reason() const;

  friend bool operator==(const RecoveryCodeError&, const RecoveryCodeError&) = default;
};

// A rendered code's text, in secure memory.
class RecoveryCode {
 public:
  static constexpr std::size_t kLength = 119;

  explicit RecoveryCode(SecretBytes text) : text_(std::move(text)) {}
  std::string_view text() const {
    return {reinterpret_cast<const char*>(text_.bytes().data()), text_.size()};
  }

 private:
  SecretBytes text_;
};

// The outcome of trying a code against a destination without changing
// anything, as its audit event records it.
enum class CodeCheckOutcome : std::uint8_t { Matches, DoesNotMatch, Indeterminate };

namespace recovery {

// The code of `key`; records "backup_recovery_code_exported" with the
// destination id. Cannot fail.
RecoveryCode render_code(const BackupKey& key, std::string_view destination_id);

// The key a transcribed text carries. Tests in a fixed order: no lines,
// header, version, line count, each data line (all seven, before deciding),
// the whole-code CRC. Emits nothing.
std::expected<BackupKey, RecoveryCodeError> parse_code(std::string_view text);

// Whether the text carries `expected`: parse_code, then a constant-time
// comparison; a well-formed code of another key is `LinesDisagree`, as a
// code whose whole CRC fails.
std::expected<void, RecoveryCodeError> code_matches(const BackupKey& expected,
                                                    std::string_view text);

// "backup_recovery_code_checked" {destination_id, outcome, unlocked=false}.
void emit_code_checked(std::string_view destination_id, CodeCheckOutcome outcome);
// "backup_recovery_code_rejected" {destination_id, reason} (WARN).
void emit_code_rejected(std::string_view destination_id, const RecoveryCodeError& error);

}  // namespace recovery
}  // namespace qm
