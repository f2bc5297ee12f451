/*
 * Converts a five-byte password to a typed short code and back. Both directions go through eight
 * five-bit symbol values and share `check_values`, so a rendered code carries the very check
 * symbols the parser computes. Rendering cannot fail; parsing stops at the first fault and returns
 * a fixed message that never quotes the input. Working copies of the symbols and the upper-cased
 * text are zeroed when they leave scope.
 */
#include "backup/transport/host_pairing_short.h"

#include <sodium.h>

#include <algorithm>

#include "backup/format/recovery_codec.h"
#include "backup/objects/errors/destination.h"
#include "backup/transport/pairing_text.h"
#include "platform/random.h"
#include "platform/text.h"

namespace qm::host_pairing_short {
namespace host_pairing_short_detail {

constexpr std::string_view kPrefix = "QMPS";
constexpr std::string_view kRecoveryPrefix = "QMRC";
constexpr std::string_view kLongPrefix = "QMPR";
constexpr char kVersion = '1';
constexpr std::size_t kPayloadSymbols = recovery::kGroupSymbols;
// Eight symbols of five bits are exactly the 40 bits of the password, so no padding bits arise;
// the two extra symbols are the checks.
constexpr std::size_t kCodeSymbols = kPayloadSymbols + 2;
constexpr std::size_t kShownGroup = kCodeSymbols / 2;

std::unexpected<SvcFileError> refuse(std::string_view message) {
  return std::unexpected(SvcFileError(svc_error::DestinationUnavailable{std::string(message)}));
}

// Symbol values of a code, zeroed when they go: they spell the password.
template <std::size_t N>
struct WipedValues {
  std::array<std::uint8_t, N> v{};
  WipedValues() = default;
  WipedValues(const WipedValues&) = delete;
  WipedValues& operator=(const WipedValues&) = delete;
  ~WipedValues() { sodium_memzero(v.data(), v.size()); }
};

using Values = std::array<std::uint8_t, kPayloadSymbols>;

// The two check values of the eight payload values.
std::array<std::uint8_t, 2> check_values(const Values& p) {
  // Both sums are needed. Swapping neighbours a and b moves the odd sum by 2·(a − b), which
  // vanishes modulo 32 when they differ by 16; the falling sum moves by a − b, which does not. The
  // sums stay below 2000, so reducing once at the end is enough.
  unsigned odd = 0, falling = 0;
  for (std::size_t i = 0; i < kPayloadSymbols; ++i) {
    odd += static_cast<unsigned>(2 * i + 1) * p[i];
    falling += static_cast<unsigned>(kPayloadSymbols - i) * p[i];
  }
  return {static_cast<std::uint8_t>(odd % 32), static_cast<std::uint8_t>(falling % 32)};
}

// The text trimmed and its ASCII letters upper-cased, wiped when it goes.
class Upper {
 public:
  explicit Upper(std::string_view text) : text_(trim_unicode_white_space(text)) {
    // Only the bytes a to z change, so multi-byte UTF-8 sequences pass through intact.
    for (char& c : text_) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
  }
  ~Upper() { wipe_string(text_); }
  Upper(const Upper&) = delete;
  Upper& operator=(const Upper&) = delete;
  std::string_view text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace host_pairing_short_detail

SecretBytes new_password() {
  SecretBytes password = SecretBytes::zeroed(kPasswordBytes);
  random_bytes(password.mutable_bytes());
  return password;
}

std::array<char, 2> check_symbols(std::span<const std::uint8_t, kPasswordBytes> password) {
  using namespace host_pairing_short_detail;
  WipedValues<kPayloadSymbols> values;
  recovery::encode_base32(password, values.v);
  const auto check = check_values(values.v);
  return {recovery::kAlphabet[check[0]], recovery::kAlphabet[check[1]]};
}

ShortPairingCode render_code(std::span<const std::uint8_t, kPasswordBytes> password) {
  using namespace host_pairing_short_detail;
  WipedValues<kPayloadSymbols> values;
  recovery::encode_base32(password, values.v);
  const auto check = check_symbols(password);
  // The buffer is filled exactly: 4 prefix characters, the version, 2 dashes and 10 symbols make
  // 17. A change to any of these counts must change `kLength` too, or the writes below overrun it
  // or leave zero bytes at the end.
  SecretBytes text = SecretBytes::zeroed(ShortPairingCode::kLength);
  auto out = std::ranges::copy(kPrefix, text.mutable_bytes().begin()).out;
  *out++ = kVersion;
  for (std::size_t i = 0; i < kCodeSymbols; ++i) {
    // True at i = 0 and i = 5, which puts a dash after the version and another between the groups.
    if (i % kShownGroup == 0) *out++ = '-';
    *out++ = i < kPayloadSymbols ? recovery::kAlphabet[values.v[i]] : check[i - kPayloadSymbols];
  }
  return ShortPairingCode(std::move(text));
}

std::expected<SecretBytes, SvcFileError> parse_code(std::string_view text) {
  using namespace host_pairing_short_detail;
  // Must stay a named object: `code` and `after_prefix` are views into its buffer.
  const Upper upper(text);
  const std::string_view code = upper.text();
  // The two known foreign prefixes are tested before the general check, which would otherwise give
  // them the less helpful message.
  if (code.starts_with(kRecoveryPrefix)) return refuse(kRecoveryCode);
  if (code.starts_with(kLongPrefix)) return refuse(kLongCode);
  if (!code.starts_with(kPrefix)) return refuse(kNotPairingCode);
  const std::string_view after_prefix = code.substr(kPrefix.size());
  // Looked at before any cleaning, so a blank or dash ahead of the digit is refused rather than
  // skipped, and an "I" here is not read as 1.
  if (after_prefix.empty() || after_prefix[0] < '0' || after_prefix[0] > '9') {
    return refuse(kNoVersion);
  }
  if (after_prefix[0] != kVersion) return refuse(kNewerVersion);
  const pairing_text::Cleaned symbols(after_prefix.substr(1));
  // Counted after cleaning, so dashes and blanks may be missing or misplaced without affecting the
  // length.
  if (symbols.text().size() != kCodeSymbols) return refuse(kWrongLength);
  WipedValues<kPayloadSymbols> payload;
  std::array<std::uint8_t, 2> check{};
  for (std::size_t i = 0; i < kCodeSymbols; ++i) {
    const auto value = recovery::decode_symbol(static_cast<unsigned char>(symbols.text()[i]));
    if (!value) return refuse(kNotInAlphabet);
    (i < kPayloadSymbols ? payload.v[i] : check[i - kPayloadSymbols]) = *value;
  }
  // Runs once all ten symbols have decoded, so a character outside the alphabet is reported as
  // such and not as damage.
  if (check_values(payload.v) != check) return refuse(kDamaged);
  SecretBytes password = SecretBytes::zeroed(kPasswordBytes);
  recovery::symbols_to_bytes(payload.v, password.mutable_bytes());
  return password;
}

}  // namespace qm::host_pairing_short
