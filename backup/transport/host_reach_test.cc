/*
 * Checks the class given to addresses on either side of range edges, and the local address chosen
 * towards loopback and where no route exists. Helpers turn the answers into text, so that a table
 * of words can be compared and a failure reads plainly. The case without a route needs the right
 * to create a network namespace, and asks its questions in a thread of its own.
 */
#include "backup/transport/host_reach.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "platform/enum_words.h"

namespace qm::backup::host_reach_test {

std::string reach_of(const std::string& text) {
  const auto address = IpAddress::parse(text);
  // Text that does not parse becomes a word no class has, so a mistyped table entry fails its
  // comparison instead of being skipped.
  if (!address) return "not an address";
  return std::string(word_of(host_reach::classify(*address)));
}

TEST(HostReach, ClassifiesAddressesByTheirNetwork) {
  const struct {
    std::string address, word;
  } cases[] = {
      {"127.0.0.1", "same_machine"},
      {"127.255.255.254", "same_machine"},
      {"::1", "same_machine"},
      {"169.254.10.1", "link_local"},
      {"169.253.0.1", "public_internet"},
      {"fe80::1", "link_local"},
      {"febf::1", "link_local"},       // last group of fe80::/10
      {"fec0::1", "public_internet"},  // first past it
      {"10.0.0.52", "private_network"},
      {"172.15.0.1", "public_internet"},
      {"172.16.0.1", "private_network"},
      {"172.31.255.255", "private_network"},
      {"172.32.0.1", "public_internet"},
      {"192.168.1.1", "private_network"},
      {"192.169.0.1", "public_internet"},
      {"fd12::1", "private_network"},
      {"fc00::1", "private_network"},
      {"fbff::1", "public_internet"},
      {"fe00::1", "public_internet"},
      {"100.64.0.1", "carrier_grade_nat"},
      {"100.127.255.255", "carrier_grade_nat"},
      {"100.63.255.255", "public_internet"},
      {"100.128.0.1", "public_internet"},
      {"::ffff:192.168.1.1", "private_network"},  // mapped: classed as IPv4
      {"::ffff:127.0.0.1", "same_machine"},
      {"::ffff:100.64.0.1", "carrier_grade_nat"},
      {"::127.0.0.1", "public_internet"},  // compatible form: classed as IPv6
      {"::ffff:0:127.0.0.1", "public_internet"},
      {"2001:db8::1", "public_internet"},
      {"0.0.0.0", "public_internet"},
      {"::", "public_internet"},
      {"255.255.255.255", "public_internet"},
      {"224.0.0.1", "public_internet"},
      {"ff02::1", "public_internet"},
      {"8.8.8.8", "public_internet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(reach_of(c.address), c.word);
  }
}

std::optional<std::string> local_towards(const std::string& host) {
  const auto address = StoredAddress::parse(host);
  EXPECT_TRUE(address.has_value()) << host;
  // EXPECT_TRUE only records the failure and goes on, so this return is what keeps the dereference
  // below from an empty optional.
  if (!address) return std::nullopt;
  const auto local = host_reach::local_address_towards(*address);
  if (!local) return std::nullopt;
  return local->text();
}

TEST(HostReach, LocalAddressTowardsThisMachineIsLoopback) {
  // The port plays no part in choosing the route, so 9443, 1 and 65535 must give the same answer.
  EXPECT_EQ(local_towards("127.0.0.1:9443"), "127.0.0.1");
  EXPECT_EQ(local_towards("127.0.0.1:1"), "127.0.0.1");
  EXPECT_EQ(local_towards("127.0.0.1:65535"), "127.0.0.1");
  EXPECT_EQ(local_towards("[::1]:9443"), "::1");
}

// In a network namespace of its own, which holds only a loopback that is
// down, no address has a route. The namespace belongs to one thread, which
// ends with the question asked.
TEST(HostReach, NoRouteAnswersNothing) {
  int unshare_error = 0;
  std::vector<std::optional<std::string>> answers;
  // unshare moves just the calling thread to the new namespace, so a separate thread leaves the
  // other tests on the real network. After join both captured variables can be read here without a
  // lock.
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      unshare_error = errno;
      return;
    }
    for (const char* host : {"127.0.0.1:9443", "[::1]:9443", "10.0.0.52:9443", "[fd12::1]:1"}) {
      answers.push_back(local_towards(host));
    }
  }).join();
  ASSERT_EQ(unshare_error, 0) << "a network namespace needs root: " << std::strerror(unshare_error);
  // Without this count an empty list would pass the loop below with nothing compared.
  ASSERT_EQ(answers.size(), 4u);
  for (const auto& answer : answers) EXPECT_EQ(answer, std::nullopt);
}

}  // namespace qm::backup::host_reach_test
