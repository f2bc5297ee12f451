// The addresses of paired hosts: an IP literal and a port, never a name.
//
// One reader serves every place that takes such an address (the stored
// address of a registry entry, the host exchange's endpoint check, the host
// program's options), so that all of them accept and refuse the same texts.
//
//   IpAddress      an IPv4 or IPv6 address, read with inet_pton
//   StoredAddress  "a.b.c.d:port" or "[IPv6]:port"
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace qm {

// The refusal of every request to a paired host whose address does not
// read as a StoredAddress.
inline constexpr std::string_view kHostAddressNotLiteral =
    "a paired host address must be an IP literal and a port";

class IpAddress {
 public:
  using V4 = std::array<std::uint8_t, 4>;
  using V6 = std::array<std::uint8_t, 16>;

  explicit IpAddress(const V4& octets) : octets_(octets) {}
  explicit IpAddress(const V6& octets) : octets_(octets) {}

  // An IPv4 dotted quad or an IPv6 address (no brackets, no zone), exactly
  // as inet_pton reads it: no white space, no name, no other form.
  static std::optional<IpAddress> parse(std::string_view text);
  // The address of an AF_INET or AF_INET6 socket address; nothing for any
  // other family.
  static std::optional<IpAddress> from_sockaddr(const sockaddr_storage& address);

  bool is_v4() const { return std::holds_alternative<V4>(octets_); }
  // The address's bytes in network order: 4 or 16 of them.
  std::span<const std::uint8_t> bytes() const;
  // inet_ntop's form: "10.0.0.52", "::1", "::ffff:192.168.1.1".
  std::string text() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;

 private:
  std::variant<V4, V6> octets_;
};

class StoredAddress {
 public:
  StoredAddress(IpAddress ip, std::uint16_t port) : ip_(ip), port_(port) {}

  // "a.b.c.d:port" or "[IPv6]:port", the port one to five decimal digits of
  // at most 65535. The text is taken as it stands: white space anywhere, a
  // name, a bare address, an IPv6 address without brackets, or a zone
  // answer nothing. Nothing is looked up.
  static std::optional<StoredAddress> parse(std::string_view text);

  const IpAddress& ip() const { return ip_; }
  std::uint16_t port() const { return port_; }
  // The address in the form parse reads: "10.0.0.52:9443", "[::1]:9443".
  std::string text() const;
  // The socket address to connect or bind to (sockaddr_in or sockaddr_in6);
  // answers its length.
  socklen_t to_sockaddr(sockaddr_storage& out) const;

  friend bool operator==(const StoredAddress&, const StoredAddress&) = default;

 private:
  IpAddress ip_;
  std::uint16_t port_;
};

}  // namespace qm
