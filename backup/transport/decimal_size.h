// The one reading of a size an object store writes as text — a listing's
// Size, a Content-Length: an optional "+" and one or more decimal digits
// whose value fits 64 bits; anything else is unreadable.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qm::transport {

inline std::optional<std::uint64_t> decimal_size(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace qm::transport
