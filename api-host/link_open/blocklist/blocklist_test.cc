// Lookups on fixture lists made by scripts/blocklist.py, with keys checked
// against the system's sha256sum.
#include "api-host/link_open/blocklist/blocklist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testing/link_open/blocklist.h"

namespace qm::link_open {
namespace {

using testing::script_key_list;
using testing::sha256sum_key;

std::string key_text(const HostKey& key) { return std::string(key.begin(), key.end()); }

HostKey key_of(std::string_view text) {
  HostKey key{};
  std::copy_n(text.begin(), std::min(text.size(), key.size()), key.begin());
  return key;
}

// A key list made by the script from host names and keys, one a line.
class ScriptList {
 public:
  explicit ScriptList(const std::vector<std::string>& lines) : text_(script_key_list(lines)) {}
  // Refers to this object's text: keep the object alive while it is used.
  HostKeyList list() const& {
    auto list = HostKeyList::from_text(text_);
    EXPECT_TRUE(list) << text_;
    return list.value_or(HostKeyList::shipped());
  }
  HostKeyList list() const&& = delete;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

struct Lookup {
  std::string host;
  bool blocked;
};

void expect_lookups(const ScriptList& fixture, const std::vector<Lookup>& lookups) {
  const HostKeyList list = fixture.list();
  for (const Lookup& l : lookups) {
    EXPECT_EQ(host_is_blocklisted(l.host, list), l.blocked) << '"' << l.host << '"';
  }
}

// A name in Unicode is keyed by its ASCII form (link_open_test.cc).
TEST(HostKeys, TheScriptAndTheProgramAgreeWithSha256sum) {
  const std::vector<std::string> hosts = {"example.org", "docs.example.org",
                                          "xn--bcher-kva.example", "192.0.2.10"};
  std::vector<std::string> expected;
  for (const std::string& host : hosts) {
    const std::string key = sha256sum_key(host);
    ASSERT_EQ(key.size(), 12u) << host;
    EXPECT_EQ(key_text(host_key(host)), key) << host;
    EXPECT_EQ(testing::run_blocklist_script({"key", host}).out, key + "\n") << host;
    expected.push_back(key + "\n");
  }
  std::ranges::sort(expected);
  std::string list;
  for (const std::string& line : expected) list += line;
  EXPECT_EQ(script_key_list(hosts), list);
}

TEST(HostKeys, TheScriptNormalisesNamesAsTheLookupDoes) {
  const std::string key = sha256sum_key("docs.example.org") + "\n";
  for (const std::string name : {"docs.example.org", "DOCS.Example.ORG", "docs.example.org.",
                                 "docs..example.org", "  docs.example.org  "}) {
    EXPECT_EQ(script_key_list({name}), key) << name;
  }
  EXPECT_EQ(script_key_list(
                {"docs.example.org", "DOCS.EXAMPLE.ORG.", "# a comment", "", key.substr(0, 12)}),
            key)
      << "one key for every spelling, comments and blank lines skipped, keys merged";
}

TEST(HostKeys, TheScriptRefusesNamesItCannotMakeKeysOf) {
  for (const std::string name : {"localhost", "intranet.", "two words.example"}) {
    EXPECT_EQ(script_key_list({name}), "script failed") << name;
  }
}

TEST(HostBlocklist, AListedDomainBlocksItselfAndEveryHostBelowIt) {
  expect_lookups(ScriptList({"example.org"}), {
                                                  {"example.org", true},
                                                  {"example.org.", true},
                                                  {"example.org..", true},
                                                  {"EXAMPLE.ORG", true},
                                                  {"Docs.Example.Org.", true},
                                                  {"docs.example.org", true},
                                                  {"a.b.example.org", true},
                                                  {"a..b.example.org", true},
                                                  {".example.org", true},
                                                  {"example.org.test", false},
                                                  {"org", false},
                                                  {"example.com", false},
                                                  {"myexample.org", false},
                                              });
}

TEST(HostBlocklist, AListedSubdomainDoesNotBlockItsParent) {
  expect_lookups(ScriptList({"docs.example.org"}), {
                                                       {"docs.example.org", true},
                                                       {"x.docs.example.org", true},
                                                       {"example.org", false},
                                                       {"other.example.org", false},
                                                   });
}

TEST(HostBlocklist, EmptyLabelsAreDroppedBeforeTheCandidatesAreCut) {
  expect_lookups(ScriptList({"a.b.example"}), {
                                                  {"a..b.example", true},
                                                  {"a.b.example", true},
                                                  {"b.example", false},
                                              });
}

// The lookup is handed hosts in their ASCII form; a name in Unicode that
// reached it would be hashed as it stands, with only ASCII letters lowered.
TEST(HostBlocklist, OnlyAsciiLettersAreLowerCasedAndAddressesAreLabelsToo) {
  expect_lookups(ScriptList({sha256sum_key("b\xc3\xbc"
                                           "cher.example"),
                             "2.10"}),
                 {
                     {"B\xc3\xbc"
                      "CHER.EXAMPLE",
                      true},
                     {"b\xc3\x9c"
                      "cher.example",
                      false},  // Ü is not folded to ü
                     {"192.0.2.10", true},
                     {"192.0.2.11", false},
                 });
}

TEST(HostBlocklist, HostsOfOneLabelAreNeverBlockedEvenWhenTheirKeysAreListed) {
  expect_lookups(ScriptList({sha256sum_key("localhost"), sha256sum_key("intranet"),
                             sha256sum_key(""), sha256sum_key(".")}),
                 {
                     {"localhost", false},
                     {"intranet", false},
                     {"intranet.", false},
                     {"", false},
                     {".", false},
                     {"..", false},
                 });
}

TEST(HostBlocklist, NothingIsBlockedByAnEmptyList) {
  const ScriptList fixture({});
  EXPECT_EQ(fixture.text(), "");
  EXPECT_EQ(fixture.list().size(), 0u);
  expect_lookups(fixture, {{"example.org", false}, {"a.b", false}});
}

// Twenty hosts ordered by their keys.
std::vector<std::string> hosts_by_key() {
  std::vector<std::string> hosts;
  for (int i = 0; i < 20; ++i) hosts.push_back("host" + std::to_string(i) + ".example");
  std::ranges::sort(hosts, {}, [](const std::string& h) { return key_text(host_key(h)); });
  return hosts;
}

TEST(HostBlocklist, TheSearchReachesTheFirstAndTheLastKey) {
  const std::vector<std::string> hosts = hosts_by_key();
  const ScriptList fixture(hosts);
  const HostKeyList list = fixture.list();
  ASSERT_EQ(list.size(), hosts.size());
  EXPECT_EQ(fixture.text().substr(0, 12), sha256sum_key(hosts.front()));
  EXPECT_EQ(fixture.text().substr(fixture.text().size() - 13, 12), sha256sum_key(hosts.back()));
  for (const std::string& host : hosts) EXPECT_TRUE(host_is_blocklisted(host, list)) << host;
}

TEST(HostBlocklist, KeysBeforeTheFirstAndAfterTheLastAreNotFound) {
  const std::vector<std::string> hosts = hosts_by_key();
  const ScriptList fixture(std::vector<std::string>(hosts.begin() + 1, hosts.end() - 1));
  const HostKeyList list = fixture.list();
  EXPECT_FALSE(host_is_blocklisted(hosts.front(), list));
  EXPECT_FALSE(host_is_blocklisted(hosts.back(), list));
  EXPECT_TRUE(host_is_blocklisted(hosts[1], list));
  EXPECT_TRUE(host_is_blocklisted(hosts[hosts.size() - 2], list));
  EXPECT_FALSE(list.contains(key_of("000000000000")));
  EXPECT_FALSE(list.contains(key_of("ffffffffffff")));
}

TEST(HostBlocklist, CandidatesLongerThanAnyHostNameAreSkipped) {
  const std::string label62(62, 'a');
  // 4 labels of 62 letters and "ex": 4 × 63 + 2 = 254 bytes.
  const std::string too_long = label62 + "." + label62 + "." + label62 + "." + label62 + ".ex";
  const std::string longest = too_long.substr(1);  // 253 bytes
  const ScriptList fixture({too_long, longest, "example.org"});
  const HostKeyList list = fixture.list();
  EXPECT_FALSE(host_is_blocklisted(too_long, list)) << "its only listed candidate is too long";
  EXPECT_TRUE(host_is_blocklisted(longest, list));
  EXPECT_TRUE(host_is_blocklisted("x." + longest, list)) << "a shorter parent is still tried";

  // A host of a million labels costs a handful of digests, not a million.
  std::string huge;
  for (int i = 0; i < 1'000'000; ++i) huge += "a.";
  EXPECT_TRUE(host_is_blocklisted(huge + "example.org", list));
  EXPECT_FALSE(host_is_blocklisted(huge + "example.net", list));
}

}  // namespace
}  // namespace qm::link_open
