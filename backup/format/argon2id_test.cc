/*
 * Checks derive against three independent sources: a published vector, the argon2 command and
 * libsodium through Python. A last test walks the edges of within_limits and confirms that derive
 * refuses the same inputs. Two of the tests start outside programs, so they fail where the command
 * or the Python package is not installed.
 */
#include "backup/format/argon2id.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/hex.h"
#include "testing/backup/streams.h"
#include "testing/test_support.h"

namespace qm::backup::argon2id_test {

// RFC 9106, section 5.3: four lanes, a secret and associated data.
TEST(Argon2id, ReproducesTheRfcVectorOnOneThread) {
  const std::vector<std::uint8_t> password(32, 0x01), salt(16, 0x02), secret(8, 0x03),
      associated(12, 0x04);
  // Costs are in the order memory, passes, lanes. 32 KiB is the least that four lanes allow, 8 *
  // 4.
  const auto tag = argon2id::derive({password, salt, secret, associated}, {32, 3, 4});
  ASSERT_TRUE(tag.has_value());
  EXPECT_EQ(to_hex(tag->bytes()),
            "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

struct PeerCase {
  argon2id::Costs costs;
  std::string salt;
  std::string passphrase;
};

// The reference implementation's command (its lanes run as threads) derives
// the same keys. It reads the passphrase from its input.
TEST(Argon2id, AgreesWithTheArgon2Command) {
  // Both salts pass the 8-byte minimum, at 8 and 16 bytes. 16 KiB is the floor for two lanes.
  const PeerCase cases[] = {
      {{19456, 2, 1}, "saltsalt", "correct horse"},
      {{19456, 2, 1}, "sixteen-byte-slt", "p\u00e4ssw\u00f6rd \u2014 \U0001F511"},
      {{16, 1, 2}, "saltsalt", "p\u00e4ssw\u00f6rd"},
      {{16, 1, 2}, "sixteen-byte-slt", "x"},
  };
  for (const auto& c : cases) {
    // The values travel as positional arguments after "sh", which becomes $0, so the shell never
    // parses them. printf '%s' adds no newline, which would otherwise be hashed as part of the
    // passphrase.
    const auto run = testing::run_program(
        {"sh", "-c",
         "printf '%s' \"$1\" | argon2 \"$2\" -id -v 13 -t \"$3\" -k \"$4\" -p \"$5\" -l 32 -r",
         "sh", c.passphrase, c.salt, std::to_string(c.costs.t_cost),
         std::to_string(c.costs.m_cost_kib), std::to_string(c.costs.p_cost)});
    ASSERT_EQ(run.status, 0) << c.salt;
    const auto key =
        argon2id::derive({testing::byte_span(c.passphrase), testing::byte_span(c.salt)}, c.costs);
    ASSERT_TRUE(key.has_value());
    // With -r the command prints only the hex and a newline.
    EXPECT_EQ(to_hex(key->bytes()) + "\n", run.out) << c.passphrase << " " << c.costs.m_cost_kib;
  }
}

// The command refuses an empty passphrase; libsodium (through PyNaCl)
// derives with one lane and a 16-byte salt, the established costs.
TEST(Argon2id, AnEmptyPassphraseAgreesWithLibsodium) {
  const std::string salt = "0123456789abcdef";
  // memlimit is in bytes, hence the factor 1024; m_cost_kib below is in KiB.
  const auto run =
      testing::run_program({"/usr/bin/python3", "-c",  // Debian's, which has the package
                            "import sys, nacl.pwhash\n"
                            "key = nacl.pwhash.argon2id.kdf(32, b'', sys.argv[1].encode(), "
                            "opslimit=2, memlimit=19456 * 1024)\n"
                            "print(key.hex())\n",
                            salt});
  ASSERT_EQ(run.status, 0);
  const auto key = argon2id::derive({{}, testing::byte_span(salt)}, {19456, 2, 1});
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(to_hex(key->bytes()) + "\n", run.out);
}

TEST(Argon2id, CostsOutsideTheLimitsDeriveNothing) {
  const auto salt = testing::byte_span("saltsalt");
  // Each entry but the last breaks one limit: 15 KiB is under 8 * 2, for instance. The last
  // exceeds the lane limit and also lacks the memory for so many lanes.
  const argon2id::Costs refused[] = {
      {1'048'577, 1, 1},          {16, 65, 1}, {16, 0, 1}, {16, 1, 0}, {15, 1, 2}, {7, 1, 1},
      {1'048'576, 1, 16'777'216},
  };
  for (const auto& costs : refused) {
    EXPECT_FALSE(argon2id::within_limits(costs, salt.size())) << costs.m_cost_kib;
    EXPECT_FALSE(argon2id::derive({testing::byte_span("pw"), salt}, costs).has_value())
        << costs.m_cost_kib;
  }
  // The costs are good here, so the 7-byte salt alone causes the refusal.
  EXPECT_FALSE(argon2id::within_limits({16, 1, 1}, 7));
  EXPECT_FALSE(
      argon2id::derive({testing::byte_span("pw"), testing::byte_span("saltsal")}, {16, 1, 1})
          .has_value());
  // These sit on the limits, such as 131072 lanes * 8 = 1048576 KiB. Only the check is run, as
  // deriving could take 1 GiB and 64 passes.
  for (const argon2id::Costs costs :
       {argon2id::Costs{1'048'576, 64, 1}, {16, 1, 2}, {8, 1, 1}, {1'048'576, 1, 131'072}}) {
    EXPECT_TRUE(argon2id::within_limits(costs, 8)) << costs.m_cost_kib;
  }
}

}  // namespace qm::backup::argon2id_test
