/*
 * Turns pairing details into a code that can be typed, and reads such a code back. Rendering lays
 * the fields out as bytes with a CRC-24 and zero padding, encodes them as base32 symbols and
 * breaks those into groups. Parsing runs the other way: parse_code judges prefix, version and
 * symbol count on the cleaned text, then decode_payload finds the check and cuts the fields off
 * from the front. Both directions rely on the limits in PairingDetails::make, which let each
 * length fit in one byte.
 */
#include "backup/transport/host_pairing.h"

#include <algorithm>

#include "backup/format/recovery_codec.h"
#include "backup/format/shared_secret.h"
#include "backup/objects/errors/destination.h"
#include "backup/transport/pairing_text.h"
#include "platform/hex.h"
#include "platform/text.h"

namespace qm {
namespace host_pairing_detail {

using namespace host_pairing;

constexpr std::string_view kPrefix = "QMPR";
constexpr std::string_view kRecoveryPrefix = "QMRC";
// Spells kPrefix, kNewestVersion as two digits and a dash, so the three must change together.
// kPrefix has no dash of its own because it is compared with text whose dashes are already gone.
constexpr std::string_view kHead = "QMPR01-";
constexpr std::size_t kVersionSymbols = 2;
constexpr std::uint8_t kNewestVersion = 1;
constexpr std::size_t kCheckBytes = 3;
constexpr std::size_t kMaxPadding = recovery::kGroupBytes - 1;

std::unexpected<SvcFileError> refuse(std::string_view message) {
  return std::unexpected(SvcFileError(svc_error::DestinationUnavailable{std::string(message)}));
}

// High byte first: a CRC of 0x123456 gives 12 34 56. The writer and the reader both take their
// check bytes from here, so the order cannot differ between them.
std::array<std::uint8_t, kCheckBytes> crc_bytes(std::span<const std::uint8_t> bytes) {
  const std::uint32_t crc = recovery::crc24(bytes);
  return {static_cast<std::uint8_t>(crc >> 16), static_cast<std::uint8_t>(crc >> 8),
          static_cast<std::uint8_t>(crc)};
}

// The payload, its check and the zero padding, in secure memory.
SecretBytes padded_payload(const PairingDetails& details) {
  const auto secret = details.shared_secret().bytes();
  // A 19-byte address and a 32-byte secret need 1 + 19 + 32 + 1 + 32 + 3 = 88 bytes, rounded up to
  // 18 groups of 5, or 90 bytes. The last 2 stay zero as padding, since nothing is written past
  // the check.
  const std::size_t unpadded =
      1 + details.address().size() + CertificatePin::kSize + 1 + secret.size() + kCheckBytes;
  const std::size_t groups = (unpadded + recovery::kGroupBytes - 1) / recovery::kGroupBytes;
  SecretBytes payload = SecretBytes::zeroed(groups * recovery::kGroupBytes);
  auto out = payload.mutable_bytes().begin();
  *out++ = static_cast<std::uint8_t>(details.address().size());
  out = std::copy(details.address().begin(), details.address().end(), out);
  out = std::copy(details.pin().bytes.begin(), details.pin().bytes.end(), out);
  *out++ = static_cast<std::uint8_t>(secret.size());
  out = std::copy(secret.begin(), secret.end(), out);
  // Here `out` stands just past the secret, so the check covers both length bytes and all the
  // fields but not the padding.
  const std::size_t checked = static_cast<std::size_t>(out - payload.mutable_bytes().begin());
  const auto check = crc_bytes(payload.bytes().first(checked));
  std::copy(check.begin(), check.end(), out);
  return payload;
}

// The length of the payload before its check: the first padding length,
// from none up, after which a CRC-24 of the bytes before matches.
std::optional<std::size_t> checked_length(std::span<const std::uint8_t> bytes) {
  for (std::size_t padding = 0; padding <= kMaxPadding; ++padding) {
    // Keeps at least one byte before the check, so the subtraction below cannot wrap and
    // decode_payload may read the first byte.
    if (bytes.size() < kCheckBytes + padding + 1) break;
    // With 90 bytes of which 2 are padding, the trials cut at 87, then 86, then 85, where the
    // fields end.
    const std::size_t length = bytes.size() - kCheckBytes - padding;
    if (std::ranges::equal(crc_bytes(bytes.first(length)), bytes.subspan(length, kCheckBytes))) {
      return length;
    }
  }
  return std::nullopt;
}

// The secret read through the shared secret's own reader, so that a code
// and a stored secret refuse alike; the hex form is wiped after.
std::expected<SecretBytes, SvcFileError> read_secret(std::span<const std::uint8_t> bytes) {
  std::string hex = to_hex(bytes);
  auto secret = shared_secret::parse_hex(hex);
  // Comes before the result is tested, so that the refusal and the success both return after the
  // wipe.
  wipe_string(hex);
  if (!secret) return refuse(kSecretUnusable);
  return std::move(*secret);
}

// Reads `count` bytes from `rest` and moves past them; nothing when the
// payload ends first.
std::optional<std::span<const std::uint8_t>> take(std::span<const std::uint8_t>& rest,
                                                  std::size_t count) {
  // On failure `rest` stays as it was. A count of zero succeeds with an empty span.
  if (rest.size() < count) return std::nullopt;
  const auto taken = rest.first(count);
  rest = rest.subspan(count);
  return taken;
}

// The data symbols' values; nothing when one is no symbol.
std::optional<SecretBytes> symbol_values(std::string_view data) {
  SecretBytes values = SecretBytes::zeroed(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) {
    const auto value = recovery::decode_symbol(static_cast<unsigned char>(data[i]));
    if (!value) return std::nullopt;
    values.mutable_bytes()[i] = *value;
  }
  return values;
}

}  // namespace host_pairing_detail

std::expected<PairingDetails, SvcFileError> PairingDetails::make(std::string address,
                                                                 const CertificatePin& pin,
                                                                 SecretBytes shared_secret) {
  using namespace host_pairing_detail;
  // Sizes count bytes, not characters. When several things are wrong, the order of these checks
  // decides which refusal is given.
  if (address.empty() || address.size() > kMaxAddressBytes) return refuse(kAddressUnusable);
  if (!is_valid_utf8(address)) return refuse(kAddressNotText);
  if (shared_secret.size() < kMinSecretBytes || shared_secret.size() > kMaxSecretBytes) {
    return refuse(kSecretUnusable);
  }
  return PairingDetails(std::move(address), pin, std::move(shared_secret));
}

namespace host_pairing {

PairingCode render_code(const PairingDetails& details) {
  using namespace host_pairing_detail;
  const SecretBytes payload = padded_payload(details);
  const std::size_t symbols = payload.size() / recovery::kGroupBytes * recovery::kGroupSymbols;
  SecretBytes values = SecretBytes::zeroed(symbols);
  recovery::encode_base32(payload.bytes(), values.mutable_bytes());
  const std::size_t groups = symbols / recovery::kGroupSymbols;
  // The loop writes through a plain iterator, so this size must be exact. For 144 symbols in 18
  // groups it is 7 + 144 + 17 = 168, with no dash after the last group.
  SecretBytes text = SecretBytes::zeroed(kHead.size() + symbols + groups - 1);
  auto out = std::copy(kHead.begin(), kHead.end(), text.mutable_bytes().begin());
  for (std::size_t i = 0; i < symbols; ++i) {
    // The first group needs no dash before it, because kHead already ends in one.
    if (i != 0 && i % recovery::kGroupSymbols == 0) *out++ = '-';
    *out++ = static_cast<std::uint8_t>(recovery::kAlphabet[values.bytes()[i]]);
  }
  return PairingCode(std::move(text));
}

std::expected<PairingDetails, SvcFileError> parse_code(std::string_view text) {
  using namespace host_pairing_detail;
  const pairing_text::Cleaned cleaned(text);
  const std::string_view code = cleaned.text();
  // Tested before the general prefix check, which would turn a recovery code away with the less
  // helpful message.
  if (code.starts_with(kRecoveryPrefix)) return refuse(kRecoveryCode);
  if (!code.starts_with(kPrefix)) return refuse(kNotPairingCode);
  const std::string_view after_prefix = code.substr(kPrefix.size());
  if (after_prefix.size() < kVersionSymbols) return refuse(kTruncated);
  const auto high = recovery::decode_symbol(static_cast<unsigned char>(after_prefix[0]));
  const auto low = recovery::decode_symbol(static_cast<unsigned char>(after_prefix[1]));
  if (!high || !low) return refuse(kVersionUnreadable);
  // Symbols count by value, not as digits: "0A" reads as 0 * 10 + 10 = 10 and is refused as newer.
  // The version is judged before the data, so a later format is not reported as damaged.
  if (*high * 10 + *low > kNewestVersion) return refuse(kNewerVersion);
  const auto values = symbol_values(after_prefix.substr(kVersionSymbols));
  if (!values) return refuse(kDamaged);
  // One lost symbol leaves a count that is no multiple of eight and is caught here. A whole lost
  // group passes and is left to the CRC.
  if (values->empty() || values->size() % recovery::kGroupSymbols != 0) return refuse(kTruncated);
  SecretBytes bytes =
      SecretBytes::zeroed(values->size() / recovery::kGroupSymbols * recovery::kGroupBytes);
  recovery::symbols_to_bytes(values->bytes(), bytes.mutable_bytes());
  return decode_payload(bytes.bytes());
}

std::expected<PairingDetails, SvcFileError> decode_payload(std::span<const std::uint8_t> bytes) {
  using namespace host_pairing_detail;
  const auto length = checked_length(bytes);
  if (!length) return refuse(kDamaged);
  std::span<const std::uint8_t> rest = bytes.first(*length);
  // checked_length returns at least 1, so this byte exists.
  const std::size_t address_size = rest[0];
  if (address_size == 0 || address_size > PairingDetails::kMaxAddressBytes) {
    return refuse(kAddressUnusable);
  }
  // `rest` still includes the length byte, so an address of 19 needs at least 20 bytes here. This
  // is what lets the result of take below be used without a test.
  if (address_size >= rest.size()) return refuse(kTruncated);
  rest = rest.subspan(1);
  const auto address = *take(rest, address_size);
  std::string address_text(address.begin(), address.end());
  if (!is_valid_utf8(address_text)) return refuse(kAddressNotText);
  const auto pin_bytes = take(rest, CertificatePin::kSize);
  if (!pin_bytes) return refuse(kTruncated);
  CertificatePin pin;
  std::ranges::copy(*pin_bytes, pin.bytes.begin());
  const auto secret_size = take(rest, 1);
  if (!secret_size) return refuse(kTruncated);
  const auto secret_bytes = take(rest, (*secret_size)[0]);
  if (!secret_bytes) return refuse(kTruncated);
  auto secret = read_secret(*secret_bytes);
  if (!secret) return std::unexpected(std::move(secret.error()));
  // make repeats the address checks and applies the secret's length limits, so a decoded value
  // meets the same rules as one built directly.
  return PairingDetails::make(std::move(address_text), pin, std::move(*secret));
}

}  // namespace host_pairing
}  // namespace qm
