#include "backup/format/key_material.h"

#include <sodium.h>

#include "backup/objects/errors/encryption.h"
#include "platform/random.h"

namespace qm {
namespace backup::key_material_detail {

// The 6-bit value of a standard base64 character, or -1.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace backup::key_material_detail

std::vector<std::uint8_t> key_material::random_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  if (n != 0) qm::random_bytes(out);
  return out;
}

std::string key_material::base64_encode(std::span<const std::uint8_t> bytes) {
  const int variant = sodium_base64_VARIANT_ORIGINAL;
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
  out.pop_back();  // the terminating NUL libsodium writes
  return out;
}

// libsodium's decoder refuses an "=" inside the text, which this reading
// must accept, so the decoding is our own.
SvcResult<std::vector<std::uint8_t>> key_material::base64_decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int held = 0;
  for (const char c : text) {
    if (c == '=') continue;
    const int value = backup::key_material_detail::sextet(c);
    if (value < 0) {
      return std::unexpected(
          svc_error::BackupEncryptionDeclarationInvalid{"declaration contains malformed base64"});
    }
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> held));
      bits &= (1u << held) - 1;
    }
  }
  return out;
}

}  // namespace qm
