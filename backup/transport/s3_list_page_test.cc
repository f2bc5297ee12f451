#include "backup/transport/s3_list_page.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/test_support.h"

namespace qm::backup::s3_list_page_test {

using namespace std::string_literals;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The page as "key=size;…|truncated|token", or the refusal's display text.
std::string outcome(std::string_view body) {
  auto page = s3_xml::parse_list_page(bytes_of(body));
  if (!page) return "error: " + page.error().display();
  std::string out;
  for (const auto& meta : page->entries) {
    EXPECT_EQ(meta.sha256, std::nullopt);
    out += meta.key + "=" + std::to_string(meta.size) + ";";
  }
  out += page->is_truncated ? "|truncated|" : "|complete|";
  return out + page->next_continuation_token.value_or("(no token)");
}

std::string page(std::string_view inside) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>)"
         R"(<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">)" +
         std::string(inside) + "</ListBucketResult>";
}
std::string entry(std::string_view key, std::string_view size) {
  return "<Contents><Key>" + std::string(key) + "</Key><Size>" + std::string(size) +
         "</Size></Contents>";
}

constexpr std::string_view kUnavailable = "error: backup destination is unavailable: ";

TEST(S3ListPage, ReadsSmallDocuments) {
  const std::string bad_size =
      std::string(kUnavailable) + "destination listing reported an unreadable object size";
  const struct {
    std::string name, body, want;
  } cases[] = {
      {"no Contents", page("<IsTruncated>false</IsTruncated><KeyCount>0</KeyCount>"),
       "|complete|(no token)"},
      {"truncated without a token", page("<IsTruncated>true</IsTruncated>" + entry("a", "1")),
       "a=1;|truncated|(no token)"},
      {"a token with false",
       page("<IsTruncated>false</IsTruncated><NextContinuationToken>t</NextContinuationToken>"),
       "|complete|t"},
      {"the last of each wins",
       page("<IsTruncated>true</IsTruncated><IsTruncated> false </IsTruncated>"
            "<NextContinuationToken>1</NextContinuationToken>"
            "<NextContinuationToken> 2/+= "
            "</NextContinuationToken><IsTruncated>\ntrue\t</IsTruncated>"),
       "|truncated|2/+="},
      {"IsTruncated is compared exactly", page("<IsTruncated>True</IsTruncated>"),
       "|complete|(no token)"},
      {"size padded", page(entry("a", " 42 ")), "a=42;|complete|(no token)"},
      {"size with plus", page(entry("a", "+42")), "a=42;|complete|(no token)"},
      {"the largest size", page(entry("a", "18446744073709551615")),
       "a=18446744073709551615;|complete|(no token)"},
      {"negative size", page(entry("a", "-42")), bad_size},
      {"size with a blank inside", page(entry("a", "4 2")), bad_size},
      {"empty size", page(entry("a", "")), bad_size},
      {"blank size", page(entry("a", "  ")), bad_size},
      {"plus alone", page(entry("a", "+")), bad_size},
      {"size too large", page(entry("a", "18446744073709551616")), bad_size},
      {"size in hex", page(entry("a", "0x2A")), bad_size},
      {"a reference keeps its blanks", page(entry("a &amp; b", "1")),
       "a & b=1;|complete|(no token)"},
      {"every named reference", page(entry("&lt;&gt;&amp;&quot;&apos;", "1")),
       "<>&\"'=1;|complete|(no token)"},
      {"a key padded inside its element", page(entry("\n  dir/key \t", "1")),
       "dir/key=1;|complete|(no token)"},
      {"a numeric reference", page(entry("&#65;", "1")),
       std::string(kUnavailable) + "destination listing used an unknown XML entity"},
      {"an unknown entity", page(entry("a&nbsp;b", "1")),
       std::string(kUnavailable) + "destination listing used an unknown XML entity"},
      {"a bare ampersand", page(entry("a & b", "1")),
       std::string(kUnavailable) + "destination listing is not well-formed XML"},
      {"a DTD", "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x \"y\">]>" + page(entry("a", "1")),
       std::string(kUnavailable) + "destination listing declared a DTD"},
      {"mismatched end tags", page("<Contents><Key>a</Size></Key></Contents>"),
       std::string(kUnavailable) + "destination listing is not well-formed XML"},
      {"an element left open", page("<Contents><Key>a</Key>"),
       std::string(kUnavailable) + "destination listing is not well-formed XML"},
      {"not XML", "not xml",
       std::string(kUnavailable) + "destination listing is not well-formed XML"},
      {"empty body", "", std::string(kUnavailable) + "destination listing is not well-formed XML"},
      {"prefixed names",
       "<s3:ListBucketResult xmlns:s3=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
       "<s3:Contents><s3:Key>k</s3:Key><x:Size>7</x:Size></s3:Contents>"
       "<s3:IsTruncated>true</s3:IsTruncated></s3:ListBucketResult>",
       "k=7;|truncated|(no token)"},
      {"a Key outside Contents", page("<Key>stray</Key><Size>3</Size>" + entry("a", "1")),
       "a=1;|complete|(no token)"},
      {"an entry without a key", page("<Contents><Size>1</Size></Contents>"),
       std::string(kUnavailable) + "destination listing entry carried no object key"},
      {"an entry without a size", page("<Contents><Key>a</Key></Contents>"),
       std::string(kUnavailable) + "destination listing entry carried no object size"},
      {"a blank key", page(entry("  \n ", "1")), "error: invalid backup object key: key is empty"},
      {"a key the rules refuse", page(entry("a/../b", "1")),
       "error: invalid backup object key: key has a parent-directory segment"},
      {"invalid UTF-8", page(entry("a\xff", "1")),
       std::string(kUnavailable) + "destination listing is not valid UTF-8"},
      {"comments, CDATA and instructions are skipped",
       page("<!-- a <Contents> --><?pi x?><Contents><Key>a<![CDATA[ignored]]>b</Key>"
            "<Size>1</Size></Contents>"),
       "ab=1;|complete|(no token)"},
      {"empty-element tags are skipped",
       page("<Contents/><IsTruncated>true</IsTruncated><IsTruncated/>"
            "<NextContinuationToken>t</NextContinuationToken><NextContinuationToken />"
            "<Contents><Key>a</Key><Size>1</Size><Size a=\"/>\"/></Contents>"),
       "a=1;|truncated|t"},
      {"an empty key element", page("<Contents><Key>a</Key><Key></Key><Size>1</Size></Contents>"),
       "error: invalid backup object key: key is empty"},
      {"Owner and other members are ignored",
       page("<Contents><Key>a</Key><Owner><ID>x</ID></Owner><ETag>\"e\"</ETag>"
            "<Size>5</Size><StorageClass>STANDARD</StorageClass></Contents>"),
       "a=5;|complete|(no token)"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.body), c.want) << c.name;
}

// Pages a moto_server answered for a bucket of six objects listed four at a
// time, saved as they came.
TEST(S3ListPage, ReadsPagesSavedFromAStore) {
  const std::string dir = std::string(QM_TRANSPORT_TESTDATA) + "/moto/";
  EXPECT_EQ(outcome(qm::testing::read_text(dir + "page-1.xml")),
            ".lease=1;attachments/é ~+.png=3;blobs/ab/cd/abcdef=42;"
            "generations/0001/manifest.json=2;|truncated|ed33338ad301211b39095ef9f020d75f");
  EXPECT_EQ(outcome(qm::testing::read_text(dir + "page-2.xml")),
            "generations/0002/manifest.json=7;snapshots/a & b <c>.db=2;|complete|(no token)");
  EXPECT_EQ(outcome(qm::testing::read_text(dir + "empty.xml")), "|complete|(no token)");
}

}  // namespace qm::backup::s3_list_page_test
