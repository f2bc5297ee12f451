// Short pairing codes: "QMPS1-" and ten Crockford symbols in two groups of
// five, read across a room. The first eight symbols are the 40-bit password
// of the pairing exchange; the last two check them:
//
//   (p1 + 3·p2 + 5·p3 + … + 15·p8) mod 32   odd weights: any one change
//   (8·p1 + 7·p2 + … + 1·p8) mod 32          falling weights: any swap of
//                                            two different neighbours
//
// The password is a secret while the pairing runs: it is held in secure
// memory, the rendered text is wiped, and no refusal names a character.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "backup/format/secret_bytes.h"
#include "errors/error.h"

namespace qm {

// A rendered short code, "QMPS1-XXXXX-XXXXX", wiped when it goes.
class ShortPairingCode {
 public:
  static constexpr std::size_t kLength = 17;

  explicit ShortPairingCode(SecretBytes text) : text_(std::move(text)) {}
  std::string_view text() const {
    return {reinterpret_cast<const char*>(text_.bytes().data()), text_.size()};
  }

 private:
  SecretBytes text_;
};

namespace host_pairing_short {

inline constexpr std::size_t kPasswordBytes = 5;

// The refusals, each inside DestinationUnavailable.
inline constexpr std::string_view kNotPairingCode =
    "a pairing code starts with QMPS. Check it was copied from the start.";
inline constexpr std::string_view kRecoveryCode =
    "that is a recovery code, not a pairing code. A pairing code starts with QMPS.";
inline constexpr std::string_view kLongCode =
    "that is a long pairing code, not a short one. Show the short code on the other computer "
    "with `quillmark-host --print-pairing`.";
inline constexpr std::string_view kNoVersion = "this pairing code carries no format version";
inline constexpr std::string_view kNewerVersion =
    "this pairing code was made by a newer version of Quillmark than this one. Update, or "
    "generate the code again on this version.";
inline constexpr std::string_view kWrongLength =
    "this pairing code is the wrong length. It should be ten characters after the dash, in two "
    "groups of five.";
inline constexpr std::string_view kNotInAlphabet =
    "this pairing code contains a character that is not part of the code alphabet. Note that U "
    "is never used.";
inline constexpr std::string_view kDamaged =
    "this pairing code is damaged \u2014 a character is wrong. Check it against the other "
    "computer's screen rather than retyping from memory.";

// A new password: five bytes from the system's secure random source.
SecretBytes new_password();

// The two check symbols (alphabet characters) of a password.
std::array<char, 2> check_symbols(std::span<const std::uint8_t, kPasswordBytes> password);

// The code of a password. Cannot fail.
ShortPairingCode render_code(std::span<const std::uint8_t, kPasswordBytes> password);

// The password a typed code carries. White space at the ends and letter
// case do not matter; inside the ten code characters white space and "-"
// are dropped and "I", "L", "O" read as 1, 1, 0. Refuses, in this order:
// a text that does not begin with QMPS (naming a recovery or long code for
// what it is), no version digit right after QMPS, a version other than 1,
// other than ten code characters, a character outside the alphabet, and
// check symbols that do not match.
std::expected<SecretBytes, SvcFileError> parse_code(std::string_view text);

}  // namespace host_pairing_short
}  // namespace qm
