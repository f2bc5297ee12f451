// The host program's options for pairing by short code.
#include "host/host_program.h"

#include <gtest/gtest.h>

namespace qm::host::host_program_test {

TEST(HostOptions, PrintPairingAndItsLifetime) {
  const std::vector<std::string> base{"--listen", "127.0.0.1:0", "--storage", "/srv/backups"};
  // Each call starts from a fresh copy of a valid command line, so a refusal can only come from
  // the arguments a case adds.
  const auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = base;
    args.insert(args.end(), more.begin(), more.end());
    return host_program::parse_options(args);
  };
  const auto plain = with({});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_FALSE(plain->print_pairing);

  const auto offered = with({"--print-pairing"});
  ASSERT_TRUE(offered) << offered.error();
  EXPECT_TRUE(offered->print_pairing);
  EXPECT_EQ(offered->pairing_ttl, std::chrono::minutes(10));

  struct Case {
    std::vector<std::string> args;
    std::optional<long> seconds;  // nothing: refused
  };
  // The values sit on both sides of each bound: 1 and 86400 are taken, 0 and 86401 are not. The
  // two accepted rows also swap the flags, so their order must not matter.
  const Case cases[] = {
      {{"--pairing-ttl", "1", "--print-pairing"}, 1},
      {{"--print-pairing", "--pairing-ttl", "86400"}, 86'400},
      {{"--print-pairing", "--pairing-ttl", "86401"}, std::nullopt},
      {{"--print-pairing", "--pairing-ttl", "0"}, std::nullopt},
      {{"--print-pairing", "--pairing-ttl", "-5"}, std::nullopt},
      {{"--print-pairing", "--pairing-ttl", "10s"}, std::nullopt},
      {{"--print-pairing", "--pairing-ttl"}, std::nullopt},
      {{"--pairing-ttl", "60"}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto options = with(c.args);
    // Ends the test at the first mismatch. Past it, options and c.seconds are both set or both
    // empty, which makes the dereference of c.seconds below valid.
    ASSERT_EQ(options.has_value(), c.seconds.has_value()) << ::testing::PrintToString(c.args);
    if (options) {
      EXPECT_EQ(options->pairing_ttl.count(), *c.seconds);
    }
  }
  // 60 is within range, so the exact text shows that the missing flag is the reason for the
  // refusal.
  EXPECT_EQ(with({"--pairing-ttl", "60"}).error(), "--pairing-ttl goes with --print-pairing");
}

}  // namespace qm::host::host_program_test
