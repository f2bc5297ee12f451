/*
 * Turns IP literals, alone or with a port, into address bytes and back, and carries them into and
 * out of socket addresses. Both parse methods go through read_family, which leaves the judgement
 * of an address to inet_pton; StoredAddress::parse first splits off the port and lets brackets
 * choose the family. Address bytes stay in network order throughout, so only the port is
 * converted. Text that does not read gives nullopt, without a reason.
 */
#include "backup/transport/host_address.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace qm {
namespace host_address_detail {

// Longer than any address inet_pton reads ("ffff:…:255.255.255.255" is 45).
constexpr std::size_t kMaxAddressText = INET6_ADDRSTRLEN;
constexpr std::size_t kMaxPortDigits = 5;

// Octets must match the family, since inet_pton writes 4 bytes for AF_INET and 16 for AF_INET6.
template <class Octets>
std::optional<Octets> read_family(int family, std::string_view text) {
  if (text.empty() || text.size() >= kMaxAddressText) return std::nullopt;
  // inet_pton stops at a NUL, which would let the rest of the text pass.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // A string_view need not end in a NUL, which inet_pton needs; the size check above leaves room
  // for one.
  char terminated[kMaxAddressText] = {};
  std::memcpy(terminated, text.data(), text.size());
  Octets octets{};
  if (inet_pton(family, terminated, octets.data()) != 1) return std::nullopt;
  return octets;
}

std::optional<std::uint16_t> read_port(std::string_view digits) {
  if (digits.empty() || digits.size() > kMaxPortDigits) return std::nullopt;
  // from_chars stops at the first non-digit and its result is not looked at, so "0x10" would
  // otherwise read as port 0.
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  unsigned value = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Five digits can still be too many: "99999" gets this far and is refused here.
  if (value > 0xffff) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace host_address_detail

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  using namespace host_address_detail;
  if (const auto v4 = read_family<V4>(AF_INET, text)) return IpAddress(*v4);
  if (const auto v6 = read_family<V6>(AF_INET6, text)) return IpAddress(*v6);
  return std::nullopt;
}

std::optional<IpAddress> IpAddress::from_sockaddr(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    V4 octets;
    std::memcpy(octets.data(), &reinterpret_cast<const sockaddr_in&>(address).sin_addr, 4);
    return IpAddress(octets);
  }
  // An IPv4-mapped address stays a V6 value, so it does not equal the plain IPv4 address inside
  // it.
  if (address.ss_family == AF_INET6) {
    V6 octets;
    std::memcpy(octets.data(), &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, 16);
    return IpAddress(octets);
  }
  return std::nullopt;
}

// The span points into this object and must not outlive it.
std::span<const std::uint8_t> IpAddress::bytes() const {
  return std::visit([](const auto& octets) { return std::span<const std::uint8_t>(octets); },
                    octets_);
}

std::string IpAddress::text() const {
  char out[INET6_ADDRSTRLEN] = {};
  inet_ntop(is_v4() ? AF_INET : AF_INET6, bytes().data(), out, sizeof out);
  return out;
}

std::optional<StoredAddress> StoredAddress::parse(std::string_view text) {
  using namespace host_address_detail;
  // The last colon is the one before the port: "[::1]:9443" splits into "[::1]" and "9443", while
  // "[::1]" alone leaves "1]", which is no port.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = read_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  const std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const auto v6 = read_family<IpAddress::V6>(AF_INET6, host.substr(1, host.size() - 2));
    if (!v6) return std::nullopt;
    return StoredAddress(IpAddress(*v6), *port);
  }
  // Without brackets only IPv4 is tried, so "::1:9443", split into "::1" and "9443", is refused.
  const auto v4 = read_family<IpAddress::V4>(AF_INET, host);
  if (!v4) return std::nullopt;
  return StoredAddress(IpAddress(*v4), *port);
}

std::string StoredAddress::text() const {
  const std::string ip = ip_.text();
  const std::string port = std::to_string(port_);
  return ip_.is_v4() ? ip + ":" + port : "[" + ip + "]:" + port;
}

socklen_t StoredAddress::to_sockaddr(sockaddr_storage& out) const {
  // Clears the fields not set below, such as the IPv6 scope and flow label.
  out = {};
  if (ip_.is_v4()) {
    auto& in = reinterpret_cast<sockaddr_in&>(out);
    in.sin_family = AF_INET;
    in.sin_port = htons(port_);
    std::memcpy(&in.sin_addr, ip_.bytes().data(), 4);
    return sizeof(sockaddr_in);
  }
  auto& in6 = reinterpret_cast<sockaddr_in6&>(out);
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port_);
  std::memcpy(&in6.sin6_addr, ip_.bytes().data(), 16);
  return sizeof(sockaddr_in6);
}

}  // namespace qm
