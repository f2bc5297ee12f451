// How far away a paired host's address lies, answered without contacting
// it: the class of network its address belongs to, and the local address
// this computer would send from to reach it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "backup/transport/host_address.h"

namespace qm {

enum class HostReach : std::uint8_t {
  SameMachine,      // 127.0.0.0/8, ::1
  LinkLocal,        // 169.254.0.0/16, fe80::/10
  PrivateNetwork,   // 10/8, 172.16/12, 192.168/16, fc00::/7
  CarrierGradeNat,  // 100.64.0.0/10
  PublicInternet,   // everything else: unspecified, broadcast and multicast too
};

constexpr std::array<std::string_view, 5> enum_words(HostReach) {
  return {"same_machine", "link_local", "private_network", "carrier_grade_nat", "public_internet"};
}

namespace host_reach {

// The class of an address. An IPv6 address in the mapped form
// ::ffff:a.b.c.d is classed by its IPv4 address; every other IPv6 form
// holding an IPv4 address (::a.b.c.d included) is classed as IPv6.
HostReach classify(const IpAddress& address);

// The local address the system would send from to reach `host` (its port
// dropped), or nothing when there is no route. One datagram socket, opened
// and closed here; nothing is sent.
std::optional<IpAddress> local_address_towards(const StoredAddress& host);

}  // namespace host_reach
}  // namespace qm
