// SecretBytes: bytes of a secret (a passphrase, a key, a stored credential)
// in a buffer of their own from libsodium's secure allocator (sodium_malloc:
// guard pages on both sides, kept out of swap where the system allows it),
// overwritten with zeros when it is released.
// It can be moved but not copied by accident (`clone` makes a copy on
// purpose), compares in constant time, and has no text form, so a secret
// cannot slip into a log line or an error text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace qm {

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::span<const std::uint8_t> bytes);
  // The UTF-8 bytes of a text, raw.
  static SecretBytes from_text(std::string_view text);
  // `size` zero bytes: a secure buffer for secrets to come (a chunk's
  // plaintext).
  static SecretBytes zeroed(std::size_t size);

  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { wipe(); }

  SecretBytes clone() const { return SecretBytes(bytes()); }
  // Overwrites the bytes with zeros and releases them; leaves it empty.
  void wipe();

  std::span<const std::uint8_t> bytes() const { return {data_.get(), size_}; }
  std::span<std::uint8_t> mutable_bytes() { return {data_.get(), size_}; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Constant-time comparison of equal lengths.
  friend bool operator==(const SecretBytes& a, const SecretBytes& b);

 private:
  // Releases a buffer of the secure allocator, which zeroes it first.
  struct SecureFree {
    void operator()(std::uint8_t* p) const noexcept;
  };

  std::unique_ptr<std::uint8_t, SecureFree> data_;
  std::size_t size_ = 0;
};

}  // namespace qm
