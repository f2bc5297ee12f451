/*
 * Builds the text both sides sign, computes its HMAC, and writes and reads the Authorization value
 * that carries the result. authorization and parse_authorization mirror each other, so a change to
 * the field order or the separators must be made in both. Parsing checks form only: it neither
 * computes the signature nor compares it, which is left to the caller.
 */
#include "backup/transport/host_signature.h"

#include "platform/hex.h"
#include "platform/hmac_sha256.h"

namespace qm::host_signature {
namespace host_signature_detail {

bool all_of(std::string_view text, std::size_t length, bool (*allowed)(char)) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!allowed(c)) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

// Takes `name` "=" and the text up to `end` (or the whole rest when `end` is
// empty) off the front of `rest`.
std::optional<std::string_view> take_field(std::string_view& rest, std::string_view name,
                                           std::string_view end) {
  // starts_with has shown that rest is at least as long as name, so substr cannot throw; when
  // nothing follows the name it gives an empty view, which is not "=".
  if (!rest.starts_with(name) || rest.substr(name.size(), 1) != "=") return std::nullopt;
  rest.remove_prefix(name.size() + 1);
  // With "ts=17, nonce=" and the end ", " the value is "17" and rest goes on at "nonce=".
  const std::size_t stop = end.empty() ? rest.size() : rest.find(end);
  if (stop == std::string_view::npos) return std::nullopt;
  const std::string_view value = rest.substr(0, stop);
  rest.remove_prefix(stop + end.size());
  return value;
}

}  // namespace host_signature_detail

using namespace host_signature_detail;

std::string string_to_sign(std::string_view method, std::string_view path,
                           const HostSignedFields& fields) {
  std::string out;
  // 120 covers a 19-digit timestamp, a 32-digit nonce, a 64-digit digest and five line feeds: 19 +
  // 32 + 64 + 5.
  out.reserve(kScheme.size() + method.size() + path.size() + 120);
  for (std::string_view line : {kScheme, method, path, std::string_view(fields.timestamp),
                                std::string_view(fields.nonce)}) {
    out.append(line).push_back('\n');
  }
  out.append(fields.body_sha256);
  return out;
}

Sha256Digest signature(std::span<const std::uint8_t> secret, std::string_view method,
                       std::string_view path, const HostSignedFields& fields) {
  return hmac_sha256(secret, string_to_sign(method, path, fields));
}

std::string authorization(const HostSignedFields& fields, const Sha256Digest& signature) {
  std::string out(kScheme);
  out.append(" ts=").append(fields.timestamp);
  out.append(", nonce=").append(fields.nonce);
  out.append(", body=").append(fields.body_sha256);
  out.append(", sig=").append(to_hex(signature));
  return out;
}

std::optional<HostAuthorization> parse_authorization(std::string_view value) {
  if (!value.starts_with(kScheme) || value.substr(kScheme.size(), 1) != " ") return std::nullopt;
  std::string_view rest = value.substr(kScheme.size() + 1);
  const auto ts = take_field(rest, "ts", ", ");
  // A field is taken only when the one before it was, so testing sig alone below proves all four
  // present.
  const auto nonce = ts ? take_field(rest, "nonce", ", ") : std::nullopt;
  const auto body = nonce ? take_field(rest, "body", ", ") : std::nullopt;
  const auto sig = body ? take_field(rest, "sig", "") : std::nullopt;
  if (!sig) return std::nullopt;
  if (ts->empty() || ts->size() > 19 || !all_of(*ts, ts->size(), is_digit)) return std::nullopt;
  // sig takes the whole rest of the value, so trailing text such as a comma makes it 65 characters
  // long and fails here.
  if (!all_of(*nonce, 32, is_lower_hex) || !all_of(*body, 64, is_lower_hex) ||
      !all_of(*sig, 64, is_lower_hex)) {
    return std::nullopt;
  }
  return HostAuthorization{{std::string(*ts), std::string(*nonce), std::string(*body)},
                           std::string(*sig)};
}

}  // namespace qm::host_signature
