#include "api-host/link_open/web_host.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "platform/hex.h"
#include "platform/text.h"

namespace qm::link_open {
namespace web_host_detail {

using Ipv6 = std::array<std::uint16_t, 8>;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Dropped anywhere in a URL before it is read.
bool is_tab_or_newline(char c) { return c == '\t' || c == '\n' || c == '\r'; }
// Trimmed from both ends of a URL before it is read.
bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// Characters no host may hold, and those no domain may hold besides.
bool is_forbidden_host_char(char c) {
  return std::string_view("\0\t\n\r #/:<>?@[\\]^|", 18).find(c) != std::string_view::npos;
}
bool is_forbidden_domain_char(char c) {
  return is_forbidden_host_char(c) || static_cast<unsigned char>(c) <= 0x1F || c == '%' ||
         c == '\x7f';
}

// The URL as the standard starts reading it.
std::string cleaned_url(std::string_view url) {
  while (!url.empty() && is_c0_or_space(url.front())) url.remove_prefix(1);
  while (!url.empty() && is_c0_or_space(url.back())) url.remove_suffix(1);
  std::string out;
  out.reserve(url.size());
  for (const char c : url) {
    if (!is_tab_or_newline(c)) out += c;
  }
  return out;
}

// The text after "http:" or "https:" (any letter case); nothing for another
// scheme.
std::optional<std::string_view> after_web_scheme(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string scheme = ascii_lower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  return url.substr(colon + 1);
}

// One part of an IPv4 address: decimal, "0x" hexadecimal or "0" octal; an
// empty hexadecimal part is 0. Nothing when a digit does not fit the base
// or the value passes 2^32 (no part of an address can be larger).
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (const char c : part) {
    const int digit = hex_digit_value(c);
    if (digit < 0 || static_cast<unsigned>(digit) >= base) return std::nullopt;
    value = value * base + static_cast<unsigned>(digit);
    if (value > UINT32_MAX) value = std::uint64_t{UINT32_MAX} + 1;  // too large either way
  }
  return value;
}

// The parts between dots, one empty last part dropped.
std::vector<std::string_view> ipv4_parts(std::string_view host) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

// Whether the standard reads the host as an IPv4 address: its last part is
// all digits, or a number in any notation.
bool ends_in_a_number(std::string_view host) {
  if (host.size() > 1 && host.ends_with('.')) host.remove_suffix(1);
  const std::string_view last = host.substr(host.rfind('.') + 1);
  if (!last.empty() && std::ranges::all_of(last, is_ascii_digit)) return true;
  return ipv4_number(last).has_value();
}

std::string dotted(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (shift != 24) out += '.';
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

// The standard's IPv4 parser: up to four parts, each but the last at most
// 255, the last filling the bytes the others leave.
std::optional<std::uint32_t> parse_ipv4(std::string_view host) {
  const std::vector<std::string_view> parts = ipv4_parts(host);
  if (parts.size() > 4) return std::nullopt;
  std::uint64_t address = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto number = ipv4_number(parts[i]);
    if (!number) return std::nullopt;
    const bool last = i + 1 == parts.size();
    if (!last) {
      if (*number > 255) return std::nullopt;
      address |= *number << (8 * (3 - i));
    } else {
      if (*number >= std::uint64_t{1} << (8 * (5 - parts.size()))) return std::nullopt;
      address += *number;
    }
  }
  return static_cast<std::uint32_t>(address);
}

// An IPv4 address written at the end of an IPv6 one: exactly four decimal
// parts of at most 255, no leading zeros.
std::optional<std::uint32_t> embedded_ipv4(std::string_view text) {
  std::uint32_t address = 0;
  int parts = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (parts > 0) {
      if (text[i] != '.' || parts == 4) return std::nullopt;
      ++i;
    }
    const std::size_t start = i;
    unsigned value = 0;
    while (i < text.size() && is_ascii_digit(text[i])) {
      if (i > start && text[start] == '0') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(text[i++] - '0');
      if (value > 255) return std::nullopt;
    }
    if (i == start) return std::nullopt;
    address = address << 8 | value;
    ++parts;
  }
  if (parts != 4) return std::nullopt;
  return address;
}

// The standard's IPv6 parser, on the text inside the brackets, step for
// step: a "::" takes the place of at least one piece, and the pieces after
// it move to the end.
std::optional<Ipv6> parse_ipv6(std::string_view text) {
  Ipv6 pieces{};
  std::size_t index = 0;
  std::optional<std::size_t> compress;
  std::size_t i = 0;
  if (text.starts_with(':')) {
    if (!text.starts_with("::")) return std::nullopt;
    i = 2;
    compress = ++index;
  }
  while (i < text.size()) {
    if (index == 8) return std::nullopt;
    if (text[i] == ':') {
      if (compress) return std::nullopt;
      ++i;
      compress = ++index;
      continue;
    }
    const std::size_t start = i;
    unsigned value = 0;
    while (i < text.size() && i - start < 4 && hex_digit_value(text[i]) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_digit_value(text[i++]));
    }
    if (i < text.size() && text[i] == '.') {
      // The last 32 bits written as an IPv4 address.
      if (i == start || index > 6) return std::nullopt;
      const auto address = embedded_ipv4(text.substr(start));
      if (!address) return std::nullopt;
      pieces[index++] = static_cast<std::uint16_t>(*address >> 16);
      pieces[index++] = static_cast<std::uint16_t>(*address & 0xFFFF);
      break;
    }
    if (i < text.size()) {
      if (text[i] != ':') return std::nullopt;
      if (++i == text.size()) return std::nullopt;
    }
    pieces[index++] = static_cast<std::uint16_t>(value);
  }
  if (!compress) {
    if (index != 8) return std::nullopt;
    return pieces;
  }
  for (std::size_t last = 7, swaps = index - *compress; last != 0 && swaps > 0; --last, --swaps) {
    std::swap(pieces[last], pieces[*compress + swaps - 1]);
  }
  return pieces;
}

// "[...]" in the standard's shortest form: the first longest run of two or
// more zero pieces becomes "::".
std::string serialized(const Ipv6& pieces) {
  std::size_t best_start = 8, best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t end = i;
    while (end < 8 && pieces[end] == 0) ++end;
    if (end - i > best_length) best_start = i, best_length = end - i;
    i = std::max(end, i + 1);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    bool leading = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (pieces[i] >> shift) & 0xF;
      if (leading && digit == 0 && shift != 0) continue;
      leading = false;
      out += kDigits[digit];
    }
    if (i != 7) out += ':';
  }
  return out + "]";
}

std::optional<WebHost> ipv6_host(std::string_view inside) {
  const auto pieces = parse_ipv6(inside);
  if (!pieces) return std::nullopt;
  WebHost host{serialized(*pieces), std::nullopt};
  const bool mapped =
      std::all_of(pieces->begin(), pieces->begin() + 5, [](std::uint16_t p) { return p == 0; }) &&
      (*pieces)[5] == 0xFFFF;
  if (mapped) {
    host.mapped_ipv4 = dotted(static_cast<std::uint32_t>((*pieces)[6]) << 16 | (*pieces)[7]);
  }
  return host;
}

// The standard's "domain to ASCII" when the host is not in brackets: a plain
// ASCII domain without an "xn--" label is only lower-cased; anything else
// goes through IDNA.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  const bool ascii = std::ranges::all_of(domain, [](char c) { return (c & 0x80) == 0; });
  const std::string lower = ascii_lower(domain);
  const bool punycode = lower.starts_with("xn--") || lower.find(".xn--") != std::string::npos;
  if (ascii && !punycode) return lower;
  return idna_to_ascii(domain);
}

// The authority after the scheme's slashes: up to '/', '\', '?' or '#'.
std::string_view authority_of(std::string_view rest) {
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  return rest.substr(0, rest.find_first_of("/\\?#"));
}

// The host text of an authority: after the last '@', before a ':' outside
// brackets. Nothing when a user part stands before an empty host, or the
// port is not a number up to 65535.
std::optional<std::string_view> host_text(std::string_view authority) {
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
    if (authority.empty()) return std::nullopt;
  }
  bool in_brackets = false;
  std::size_t colon = std::string_view::npos;
  for (std::size_t i = 0; i < authority.size() && colon == std::string_view::npos; ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) colon = i;
  }
  if (colon == std::string_view::npos) return authority;
  const std::string_view port = authority.substr(colon + 1);
  if (!std::ranges::all_of(port, is_ascii_digit)) return std::nullopt;
  const std::string_view digits = port.substr(std::min(port.find_first_not_of('0'), port.size()));
  if (digits.size() > 5 || (digits.size() == 5 && digits > "65535")) return std::nullopt;
  return authority.substr(0, colon);
}

}  // namespace web_host_detail

std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_digit_value(text[i + 1]);
      const int low = hex_digit_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high << 4 | low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::optional<WebHost> parse_web_host(std::string_view text) {
  namespace detail = web_host_detail;
  if (text.empty()) return std::nullopt;
  if (text.front() == '[') {
    if (text.size() < 2 || text.back() != ']') return std::nullopt;
    return detail::ipv6_host(text.substr(1, text.size() - 2));
  }
  const auto ascii = detail::domain_to_ascii(percent_decoded(text));
  if (!ascii || ascii->empty() || std::ranges::any_of(*ascii, detail::is_forbidden_domain_char)) {
    return std::nullopt;
  }
  if (!detail::ends_in_a_number(*ascii)) return WebHost{*ascii, std::nullopt};
  const auto address = detail::parse_ipv4(*ascii);
  if (!address) return std::nullopt;
  return WebHost{detail::dotted(*address), std::nullopt};
}

std::optional<WebHost> web_link_host(std::string_view url) {
  namespace detail = web_host_detail;
  const std::string cleaned = detail::cleaned_url(url);
  const auto rest = detail::after_web_scheme(cleaned);
  if (!rest) return std::nullopt;
  const auto text = detail::host_text(detail::authority_of(*rest));
  if (!text) return std::nullopt;
  return parse_web_host(*text);
}

}  // namespace qm::link_open
