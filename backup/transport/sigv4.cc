#include "backup/transport/sigv4.h"

#include <algorithm>
#include <cstdio>

#include "platform/hex.h"
#include "platform/text.h"

namespace qm::sigv4 {
namespace sigv4_detail {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";
constexpr std::string_view kTerminator = "aws4_request";
constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// The value's pieces between runs of Unicode white space, joined by one
// space. Ill-formed bytes are no white space and stay as they are.
std::string collapse_white_space(std::string_view value) {
  std::string out;
  bool gap = false;
  std::size_t pos = 0;
  while (pos < value.size()) {
    const std::size_t start = pos;
    const auto cp = next_code_point(value, pos);
    if (cp && is_unicode_white_space(*cp)) {
      gap = !out.empty();
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    out.append(value.substr(start, pos - start));
  }
  return out;
}

// HMAC of `message` under `key` into a fresh secure buffer.
SecretBytes chain(std::span<const std::uint8_t> key, std::string_view message) {
  SecretBytes out = SecretBytes::zeroed(32);
  hmac_sha256(key, as_bytes(message), std::span<std::uint8_t, 32>(out.mutable_bytes().data(), 32));
  return out;
}

}  // namespace sigv4_detail

std::string uri_encode(std::string_view bytes, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (sigv4_detail::is_unreserved(c) || (keep_slash && c == '/')) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string amz_date(std::chrono::sys_seconds timestamp) {
  using namespace std::chrono;
  const auto day = floor<days>(timestamp);
  const year_month_day date(day);
  const hh_mm_ss time(timestamp - day);
  char out[32];
  std::snprintf(out, sizeof out, "%04d%02u%02uT%02d%02d%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return out;
}

std::string date_stamp(std::chrono::sys_seconds timestamp) {
  return amz_date(timestamp).substr(0, 8);
}

std::string payload_hash_text(const PayloadHash& payload) {
  if (const auto* of = std::get_if<Sha256Of>(&payload)) {
    return sha256_hex({reinterpret_cast<const char*>(of->bytes.data()), of->bytes.size()});
  }
  if (const auto* digest = std::get_if<Digest>(&payload)) return to_hex(digest->sha256);
  return std::string(sigv4_detail::kUnsignedPayload);
}

std::expected<CanonicalHeaders, SigningError> canonical_headers(std::span<const TextPair> headers) {
  if (headers.empty()) return std::unexpected(MissingHostHeader{});
  std::vector<TextPair> canonical;
  canonical.reserve(headers.size());
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const std::string_view name = trim_unicode_white_space(headers[i].first);
    if (name.empty()) return std::unexpected(BlankHeaderName{i});
    canonical.emplace_back(ascii_lower(name),
                           sigv4_detail::collapse_white_space(headers[i].second));
  }
  std::sort(canonical.begin(), canonical.end());
  if (std::none_of(canonical.begin(), canonical.end(),
                   [](const TextPair& h) { return h.first == "host"; })) {
    return std::unexpected(MissingHostHeader{});
  }
  CanonicalHeaders out;
  for (const auto& [name, value] : canonical) {
    out.block.append(name).append(":").append(value).append("\n");
    if (!out.signed_headers.empty()) out.signed_headers += ';';
    out.signed_headers += name;
  }
  return out;
}

std::string canonical_query(std::span<const TextPair> query) {
  std::vector<TextPair> encoded;
  encoded.reserve(query.size());
  for (const auto& [name, value] : query) {
    encoded.emplace_back(uri_encode(name, false), uri_encode(value, false));
  }
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) {
    if (!out.empty()) out += '&';
    out.append(name).append("=").append(value);
  }
  return out;
}

std::expected<CanonicalRequest, SigningError> canonical_request(const SigningRequest& request) {
  if (trim_unicode_white_space(request.method).empty()) return std::unexpected(BlankMethod{});
  const std::string payload = payload_hash_text(request.payload);
  std::vector<TextPair> headers = request.headers;
  headers.emplace_back("x-amz-content-sha256", payload);
  headers.emplace_back("x-amz-date", amz_date(request.timestamp));
  auto canonical = canonical_headers(headers);
  if (!canonical) return std::unexpected(canonical.error());
  std::string text = request.method;
  text.append("\n").append(request.path.empty() ? "/" : request.path);
  text.append("\n").append(canonical_query(request.query));
  text.append("\n").append(canonical->block);
  text.append("\n").append(canonical->signed_headers);
  text.append("\n").append(payload);
  return CanonicalRequest{std::move(text), std::move(canonical->signed_headers)};
}

std::string credential_scope(std::chrono::sys_seconds timestamp, std::string_view region,
                             std::string_view service) {
  std::string out = date_stamp(timestamp);
  out.append("/").append(region).append("/").append(service).append("/");
  return out.append(sigv4_detail::kTerminator);
}

std::string string_to_sign(std::string_view amz_date, std::string_view scope,
                           std::string_view canonical_request) {
  std::string out(sigv4_detail::kAlgorithm);
  out.append("\n").append(amz_date).append("\n").append(scope).append("\n");
  return out.append(sha256_hex(canonical_request));
}

SecretBytes signing_key(std::span<const std::uint8_t> secret, std::string_view date_stamp,
                        std::string_view region, std::string_view service) {
  using sigv4_detail::chain;
  SecretBytes prefixed = SecretBytes::zeroed(4 + secret.size());
  const std::string_view aws4 = "AWS4";
  std::copy(aws4.begin(), aws4.end(), prefixed.mutable_bytes().begin());
  std::copy(secret.begin(), secret.end(), prefixed.mutable_bytes().begin() + 4);
  const SecretBytes k_date = chain(prefixed.bytes(), date_stamp);
  prefixed.wipe();
  const SecretBytes k_region = chain(k_date.bytes(), region);
  const SecretBytes k_service = chain(k_region.bytes(), service);
  return chain(k_service.bytes(), sigv4_detail::kTerminator);
}

std::string authorize(std::string_view access_key_id, std::string_view scope,
                      std::string_view signed_headers, std::string_view signature) {
  std::string out(sigv4_detail::kAlgorithm);
  out.append(" Credential=").append(access_key_id).append("/").append(scope);
  out.append(", SignedHeaders=").append(signed_headers);
  return out.append(", Signature=").append(signature);
}

std::expected<SignedRequest, SigningError> sign_request(const SigningRequest& request,
                                                        std::string_view access_key_id,
                                                        std::span<const std::uint8_t> secret) {
  auto canonical = canonical_request(request);
  if (!canonical) return std::unexpected(canonical.error());
  const std::string date = amz_date(request.timestamp);
  const std::string scope = credential_scope(request.timestamp, request.region, request.service);
  const std::string to_sign = string_to_sign(date, scope, canonical->text);
  std::string signature;
  {
    SecretBytes k_signing =
        signing_key(secret, date_stamp(request.timestamp), request.region, request.service);
    signature = to_hex(hmac_sha256(k_signing.bytes(), to_sign));
  }  // kSigning is wiped here
  SignedRequest out;
  out.authorization = authorize(access_key_id, scope, canonical->signed_headers, signature);
  out.added_headers = {{"x-amz-content-sha256", payload_hash_text(request.payload)},
                       {"x-amz-date", date}};
  out.signed_headers = std::move(canonical->signed_headers);
  return out;
}

}  // namespace qm::sigv4
