/*
 * Sorts an IP address into a network class by comparing its bytes with set ranges, and asks the
 * system which local address it would send from to reach a host. classify chooses the IPv4 or the
 * IPv6 rules, and the IPv6 rules hand a mapped address back to the IPv4 ones, so both spellings
 * get one class. No state is kept between calls.
 */
#include "backup/transport/host_reach.h"

#include <algorithm>

#include "platform/socket_route.h"

namespace qm::host_reach {
namespace host_reach_detail {

HostReach classify_v4(std::uint8_t a, std::uint8_t b) {
  if (a == 127) return HostReach::SameMachine;
  if (a == 169 && b == 254) return HostReach::LinkLocal;
  if (a == 10) return HostReach::PrivateNetwork;
  if (a == 100 && b >= 64 && b <= 127) return HostReach::CarrierGradeNat;
  if (a == 172 && b >= 16 && b <= 31) return HostReach::PrivateNetwork;
  if (a == 192 && b == 168) return HostReach::PrivateNetwork;
  return HostReach::PublicInternet;
}

// The span must not be empty: end() - 1 and back() both need a last byte.
bool is_v6_loopback(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end() - 1, [](std::uint8_t b) { return b == 0; }) &&
         bytes.back() == 1;
}

// ::ffff:a.b.c.d: ten zero bytes, then two 0xff.
bool is_v4_mapped(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
         bytes[10] == 0xff && bytes[11] == 0xff;
}

HostReach classify_v6(std::span<const std::uint8_t> bytes) {
  if (is_v6_loopback(bytes)) return HostReach::SameMachine;
  if (is_v4_mapped(bytes)) return classify_v4(bytes[12], bytes[13]);
  const unsigned first_group = (unsigned{bytes[0]} << 8) | bytes[1];
  // The mask keeps the top ten bits: 0xfebf becomes 0xfe80 and matches, 0xfec0 stays 0xfec0 and
  // falls through.
  if ((first_group & 0xffc0) == 0xfe80) return HostReach::LinkLocal;
  if ((first_group & 0xfe00) == 0xfc00) return HostReach::PrivateNetwork;
  return HostReach::PublicInternet;
}

}  // namespace host_reach_detail

HostReach classify(const IpAddress& address) {
  const auto bytes = address.bytes();
  return address.is_v4() ? host_reach_detail::classify_v4(bytes[0], bytes[1])
                         : host_reach_detail::classify_v6(bytes);
}

std::optional<IpAddress> local_address_towards(const StoredAddress& host) {
  sockaddr_storage remote;
  const socklen_t size = host.to_sockaddr(remote);
  const auto local = route_source_address(remote, size);
  if (!local) return std::nullopt;
  return IpAddress::from_sockaddr(*local);
}

}  // namespace qm::host_reach
