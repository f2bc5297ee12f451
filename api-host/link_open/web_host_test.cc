// The host of a web link as a browser reads it, against Node's URL parser:
// testing/link_open/web_host_cases.json holds links with the host Node reads
// in each (null where it refuses the link), and a test asks Node again
// whenever it is installed. The front end's link check reads the same table.
#include "api-host/link_open/web_host.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testing/test_support.h"

namespace qm::link_open::web_host_test {
namespace {

using Json = nlohmann::json;

std::string table_path() {
  return qm::testing::source_dir() + "/testing/link_open/web_host_cases.json";
}

struct Row {
  std::string href;
  std::optional<std::string> host;
};

std::vector<Row> table() {
  std::vector<Row> rows;
  for (const Json& row : Json::parse(qm::testing::read_text(table_path()))) {
    rows.push_back(
        {row["href"].get<std::string>(),
         row["host"].is_null() ? std::nullopt : std::optional(row["host"].get<std::string>())});
  }
  return rows;
}

TEST(WebLinkHost, ReadsEveryLinkOfTheTableAsNodeDoes) {
  const std::vector<Row> rows = table();
  ASSERT_GT(rows.size(), 100u);
  for (const Row& row : rows) {
    const auto host = web_link_host(row.href);
    EXPECT_EQ(host ? std::optional(host->name) : std::nullopt, row.host)
        << "href: " << Json(row.href).dump();
  }
}

TEST(WebLinkHost, NodeStillReadsTheTableSo) {
  if (qm::testing::run_program({"node", "--version"}).status != 0) {
    GTEST_SKIP() << "node is not installed: the checked-in table stands";
  }
  const auto run = qm::testing::run_program(
      {"node", qm::testing::source_dir() + "/testing/link_open/web_host_cases.mjs", table_path()});
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(run.out, qm::testing::read_text(table_path()));
}

TEST(WebLinkHost, AnIpv4MappedAddressCarriesItsIpv4Address) {
  const struct {
    std::string href;
    std::optional<std::string> ipv4;
  } cases[] = {
      {"http://[::ffff:1.1.104.12]/", "1.1.104.12"},
      {"http://[0:0:0:0:0:FFFF:0101:680C]:80/", "1.1.104.12"},
      {"http://[::ffff:0:0]/", "0.0.0.0"},
      {"http://[::1.1.104.12]/", std::nullopt},
      {"http://[::1:ffff:1.1.104.12]/", std::nullopt},
      {"http://[64:ff9b::1.1.104.12]/", std::nullopt},
      {"http://1.1.104.12/", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto host = web_link_host(c.href);
    ASSERT_TRUE(host.has_value()) << c.href;
    EXPECT_EQ(host->mapped_ipv4, c.ipv4) << c.href;
  }
}

TEST(WebLinkHost, OnlyWebSchemesHaveAHost) {
  for (const std::string_view url :
       {"mailto:a@b.example", "file://host/x", "ftp://example.org/", "httpx://example.org/",
        "example.org", "", "http", "//example.org/"}) {
    EXPECT_EQ(web_link_host(url), std::nullopt) << url;
  }
  EXPECT_EQ(web_link_host("HtTpS://Example.ORG")->name, "example.org");
}

TEST(WebLinkHost, AHostOfAMillionLabelsIsReadInOnePass) {
  std::string labels;
  for (int i = 0; i < 1'000'000; ++i) labels += "a.";
  EXPECT_EQ(web_link_host("https://" + labels + "example.org/")->name.size(), labels.size() + 11);
  EXPECT_EQ(web_link_host("https://" + labels + "1/"), std::nullopt);  // too many IPv4 parts
}

TEST(PercentDecoded, DecodesEscapesOfTwoDigitsOnly) {
  EXPECT_EQ(percent_decoded("%41%4a%4A%zz%4%"), "AJJ%zz%4%");
  EXPECT_EQ(percent_decoded("a%00b"), std::string("a\0b", 3));
}

}  // namespace
}  // namespace qm::link_open::web_host_test
