/*
 * Builds the display and debug texts of errors and manages the heap value an SvcFileError owns.
 * The code here reaches that value through the function table in handling_, which must match its
 * type whenever value_ is not null.
 */
#include "errors/error.h"

#include "platform/text.h"

namespace qm {
namespace svc_error {
namespace detail {

std::string join(std::initializer_list<std::string_view> pieces) {
  std::size_t size = 0;
  for (const std::string_view piece : pieces) size += piece.size();
  std::string out;
  out.reserve(size);
  for (const std::string_view piece : pieces) out += piece;
  return out;
}

std::string decimal(std::uint64_t n) { return std::to_string(n); }
std::string decimal(std::int64_t n) { return std::to_string(n); }

}  // namespace detail

void DebugFields::open_field(std::string_view name) {
  out_ += out_.empty() ? " { " : ", ";
  out_ += name;
  out_ += ": ";
}

DebugFields& DebugFields::word(std::string_view name, std::string_view word) {
  open_field(name);
  out_ += word;
  return *this;
}

void DebugFields::tuple(std::string_view text) { out_ = "(" + debug_quote(text) + ")"; }

void DebugFields::write(std::string_view text) { out_ += debug_quote(text); }

std::string DebugFields::take() && {
  // Only named fields leave a brace open: a code of -7 gives " { code: -7", closed here, while a
  // tuple's "(" text and an empty form pass unchanged.
  if (out_.starts_with(" { ")) out_ += " }";
  return std::move(out_);
}

}  // namespace svc_error

SvcFileError::SvcFileError(const SvcFileError& other)
    : handling_(other.handling_), value_(other.value_ ? handling_->copy(other.value_) : nullptr) {}

SvcFileError& SvcFileError::operator=(const SvcFileError& other) {
  // The copy is made first, so if it throws, this error keeps its old value.
  if (this != &other) *this = SvcFileError(other);
  return *this;
}

SvcFileError& SvcFileError::operator=(SvcFileError&& other) noexcept {
  if (this != &other) {
    // The old value must go through its own table, before handling_ is replaced.
    if (value_) handling_->destroy(value_);
    handling_ = other.handling_;
    value_ = std::exchange(other.value_, nullptr);
  }
  return *this;
}

SvcFileError::~SvcFileError() {
  if (value_) handling_->destroy(value_);
}

// Needs a held value: after a move value_ is null, and the table's function dereferences it.
std::string SvcFileError::display() const { return handling_->display(value_); }

std::string SvcFileError::debug() const {
  svc_error::DebugFields fields;
  handling_->debug_fields(value_, fields);
  return std::string(name()) + std::move(fields).take();
}

}  // namespace qm
