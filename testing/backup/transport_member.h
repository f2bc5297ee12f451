// The members of the object interface, as the transport doubles and
// wrappers of the tests name them when they count calls or script faults.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qm::testing {

enum class TransportMember : std::uint8_t { Get, Put, Head, List, Delete, GetToSink, PutStream };
inline constexpr std::size_t kTransportMembers = 7;

}  // namespace qm::testing
