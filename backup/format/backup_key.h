// BackupKey: the 32 random bytes of an encrypted destination. They seal
// every object stored there and name its content objects; the destination
// keeps them only wrapped under the passphrase, and the recovery code is
// their printable form. Held in secure memory, compared in constant time,
// never copied by accident and without a text form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "backup/format/secret_bytes.h"

namespace qm {

class BackupKey {
 public:
  static constexpr std::size_t kSize = 32;

  explicit BackupKey(std::span<const std::uint8_t, kSize> bytes) : bytes_(bytes) {}

  BackupKey(BackupKey&&) noexcept = default;
  BackupKey& operator=(BackupKey&&) noexcept = default;

  BackupKey clone() const { return BackupKey(bytes()); }
  // Not to be called on a key moved from.
  std::span<const std::uint8_t, kSize> bytes() const { return bytes_.bytes().first<kSize>(); }

  friend bool operator==(const BackupKey& a, const BackupKey& b) { return a.bytes_ == b.bytes_; }

 private:
  SecretBytes bytes_;
};

}  // namespace qm
