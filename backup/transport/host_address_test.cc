/*
 * Checks which texts read as addresses and which are refused, and that an address read survives
 * the way to text or to a socket address and back. Tables of texts run through the parse methods,
 * each under SCOPED_TRACE so that a failure names its text. No socket is opened.
 */
#include "backup/transport/host_address.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::backup::host_address_test {

TEST(StoredAddress, ReadsIpLiteralsWithAPort) {
  // The canonical text differs from the input where text() normalises: lower case, shortened runs
  // of zeros, and no leading zero in the port.
  const struct {
    std::string text, ip, canonical;
    std::uint16_t port;
  } cases[] = {
      {"10.0.0.52:9443", "10.0.0.52", "10.0.0.52:9443", 9443},
      {"[::1]:9443", "::1", "[::1]:9443", 9443},
      {"[0:0:0:0:0:0:0:1]:1", "::1", "[::1]:1", 1},
      {"[FE80::A]:80", "fe80::a", "[fe80::a]:80", 80},
      {"[::ffff:192.168.1.1]:443", "::ffff:192.168.1.1", "[::ffff:192.168.1.1]:443", 443},
      {"0.0.0.0:0", "0.0.0.0", "0.0.0.0:0", 0},
      {"255.255.255.255:65535", "255.255.255.255", "255.255.255.255:65535", 65535},
      {"127.0.0.1:09443", "127.0.0.1", "127.0.0.1:9443", 9443},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto address = StoredAddress::parse(c.text);
    // Ends the whole test on a failure, before the empty optional is dereferenced below.
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(address->ip().text(), c.ip);
    EXPECT_EQ(address->port(), c.port);
    EXPECT_EQ(address->text(), c.canonical);
    EXPECT_EQ(StoredAddress::parse(address->text()), address);
  }
}

TEST(StoredAddress, RefusesEverythingElse) {
  // The entry with a NUL gives its length, 9 + 1 + 5 = 15, because a std::string built from the
  // bare literal would end at the NUL and lose the port.
  const std::string cases[] = {
      "10.0.0.52",            // no port
      "::1:9443",             // IPv6 without brackets
      "host:9443",            // a name is never looked up
      "localhost:9443",       //
      "10.0.0.52:99999",      // over 16 bits
      "10.0.0.52:65536",      //
      "10.0.0.52:009443",     // six digits
      " 10.0.0.52:9443",      // white space is the caller's to trim
      "10.0.0.52:9443 ",      //
      "10.0.0.52 :9443",      //
      "10.0.0.52:",           // empty port
      "10.0.0.52:+1",         // signs are no digits
      "10.0.0.52:-1",         //
      "10.0.0.52:0x10",       //
      "[::1]",                // bracketed, no port
      "[::1]:",               //
      "[10.0.0.52]:9443",     // brackets hold IPv6 only
      "::1",                  //
      "[fe80::1%eth0]:9443",  // no zone
      "[::1]9443",            //
      "[[::1]]:9443",         //
      "010.0.0.52:9443",      // inet_pton's dotted quad: no leading zeros
      "10.0.0:9443",          // nor fewer parts
      "10.0.0.256:9443",      //
      std::string("10.0.0.52\0:9443", 15),
      "",
      ":",
      "[]:1",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(StoredAddress::parse(text).has_value());
  }
}

TEST(StoredAddress, SocketAddressCarriesAddressAndPort) {
  for (const std::string text : {"192.168.1.20:9443", "[2001:db8::7]:1"}) {
    SCOPED_TRACE(text);
    const auto address = StoredAddress::parse(text);
    ASSERT_TRUE(address.has_value());
    // Left uninitialised on purpose of no value here: to_sockaddr clears the whole storage before
    // filling it.
    sockaddr_storage raw;
    const socklen_t size = address->to_sockaddr(raw);
    EXPECT_EQ(size, address->ip().is_v4() ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    // from_sockaddr drops the port, which is therefore compared on its own below.
    EXPECT_EQ(IpAddress::from_sockaddr(raw), address->ip());
    const auto port = address->ip().is_v4() ? reinterpret_cast<sockaddr_in&>(raw).sin_port
                                            : reinterpret_cast<sockaddr_in6&>(raw).sin6_port;
    // The socket address holds the port in network order, so it is converted back before
    // comparing.
    EXPECT_EQ(ntohs(port), address->port());
  }
}

TEST(IpAddress, ReadsBareAddressesOnly) {
  EXPECT_EQ(IpAddress::parse("10.1.2.3"), IpAddress(IpAddress::V4{10, 1, 2, 3}));
  EXPECT_EQ(IpAddress::parse("::1")->text(), "::1");
  // A port and brackets belong to the StoredAddress form and are refused here.
  for (const std::string text : {"10.1.2.3:1", "[::1]", " ::1", "example.org", ""}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(IpAddress::parse(text).has_value());
  }
}

}  // namespace qm::backup::host_address_test
