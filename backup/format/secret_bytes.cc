#include "backup/format/secret_bytes.h"

#include <sodium.h>

#include <algorithm>
#include <new>
#include <utility>

namespace qm {
namespace secret_bytes_detail {

// A secure buffer of `size` bytes (not zero), uninitialised.
std::uint8_t* secure_alloc(std::size_t size) {
  // sodium_init is idempotent and thread-safe; the allocator needs it run
  // once (it reads the page size), and fails only without a random source.
  static const bool ready = sodium_init() >= 0;
  void* p = ready ? sodium_malloc(size) : nullptr;
  if (p == nullptr) throw std::bad_alloc();
  return static_cast<std::uint8_t*>(p);
}

}  // namespace secret_bytes_detail

void SecretBytes::SecureFree::operator()(std::uint8_t* p) const noexcept { sodium_free(p); }

SecretBytes::SecretBytes(std::span<const std::uint8_t> bytes) : size_(bytes.size()) {
  using namespace secret_bytes_detail;
  if (size_ == 0) return;
  data_.reset(secure_alloc(size_));
  std::copy(bytes.begin(), bytes.end(), data_.get());
}

SecretBytes SecretBytes::from_text(std::string_view text) {
  return SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

SecretBytes SecretBytes::zeroed(std::size_t size) {
  using namespace secret_bytes_detail;
  SecretBytes out;
  if (size == 0) return out;
  out.data_.reset(secure_alloc(size));
  out.size_ = size;
  sodium_memzero(out.data_.get(), size);
  return out;
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void SecretBytes::wipe() {
  data_.reset();  // sodium_free zeroes the bytes before it unmaps them
  size_ = 0;
}

bool operator==(const SecretBytes& a, const SecretBytes& b) {
  if (a.size_ != b.size_) return false;
  if (a.size_ == 0) return true;
  return sodium_memcmp(a.data_.get(), b.data_.get(), a.size_) == 0;
}

void wipe_string(std::string& text) {
  // Grown to its capacity first, so that the bytes past the end are ours to
  // overwrite; growing within the capacity moves nothing.
  text.resize(text.capacity());
  sodium_memzero(text.data(), text.size());
  text.clear();
}

}  // namespace qm
