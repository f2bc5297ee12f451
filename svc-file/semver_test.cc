/*
 * Checks `parse_semver` from two sides: one test compares the parts it returns, the other runs
 * tables of accepted and refused texts and prints the text that fails.
 */
#include "svc-file/semver.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(SemVer, ReadsEveryPart) {
  const auto v = parse_semver("0.18.0-rc.1+build.5");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->major, 0u);
  EXPECT_EQ(v->minor, 18u);
  EXPECT_EQ(v->patch, 0u);
  EXPECT_EQ(v->pre, "rc.1");
  EXPECT_EQ(v->build, "build.5");

  // 2^64 - 1, the largest number that fits; the refused table holds the next one.
  const auto big = parse_semver("18446744073709551615.1.2");
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->major, 18446744073709551615u);
}

TEST(SemVer, AcceptsAndRefusesByTheGrammar) {
  // In "1.0.0--" the second hyphen is itself the pre-release identifier.
  const char* accepted[] = {
      "0.0.0",
      "0.99.3",
      "1.0.0",
      "10.20.30",
      "1.0.0-alpha",
      "1.0.0-alpha-1.0",
      "1.0.0-0.3.7",
      "1.0.0-x.7.z.92",
      "1.0.0+20130313144700",
      "1.0.0-beta+exp.sha.5114f85",
      "1.0.0+001",
      "1.0.0--",
      "1.0.0-0a",
  };
  for (const char* text : accepted) EXPECT_TRUE(parse_semver(text).has_value()) << text;

  // "-1.0.0" fails because everything after the hyphen counts as pre-release, which leaves no
  // numbers; "1.0.0+a+b" fails because the second "+" falls inside the build part.
  const char* refused[] = {
      "",          "v0.18.0",    "0.18",
      "00.18.0",   "0.018.0",    "0.18.00",
      " 0.18.0",   "0.18.0 ",    "0.18.0.1",
      "0..0",      "a.b.c",      "-1.0.0",
      "+1.0.0",    "1.0.0-",     "1.0.0+",
      "1.0.0-01",  "1.0.0-a..b", "1.0.0+a..b",
      "1.0.0-a_b", "1.0.0+a+b",  "18446744073709551616.0.0",
      "1.0.0-é",   "1.0.0\n",
  };
  for (const char* text : refused) EXPECT_FALSE(parse_semver(text).has_value()) << text;
}

}  // namespace
}  // namespace qm
