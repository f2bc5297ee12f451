#include "backup/transport/sigv4.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/hex.h"
#include "testing/process/program.h"

namespace qm::backup::sigv4_test {

using namespace std::chrono;
using sigv4::TextPair;

constexpr std::string_view kAccessKey = "AKIAIOSFODNN7EXAMPLE";
constexpr std::string_view kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

sys_seconds at(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  return sys_days(year{y} / m / d) + hours(hh) + minutes(mm) + seconds(ss);
}

struct Signed {
  std::string canonical_request, string_to_sign, authorization;
  friend bool operator==(const Signed&, const Signed&) = default;
};

Signed ours(const sigv4::SigningRequest& request) {
  auto canonical = sigv4::canonical_request(request);
  auto signed_request = sigv4::sign_request(request, kAccessKey, bytes_of(kSecret));
  if (!canonical || !signed_request) return {"(refused)", "", ""};
  const std::string scope =
      sigv4::credential_scope(request.timestamp, request.region, request.service);
  return {canonical->text,
          sigv4::string_to_sign(sigv4::amz_date(request.timestamp), scope, canonical->text),
          signed_request->authorization};
}

// The published worked example of Signature Version 4 for S3: a GET of
// /test.txt with a Range header, on 24 May 2013.
TEST(Sigv4, ReproducesThePublishedGetObjectExample) {
  const sigv4::SigningRequest request{
      .method = "GET",
      .path = "/test.txt",
      .query = {},
      .headers = {{"Host", "examplebucket.s3.amazonaws.com"}, {"Range", "bytes=0-9"}},
      .payload = sigv4::Sha256Of{},
      .region = "us-east-1",
      .service = "s3",
      .timestamp = at(2013, 5, 24, 0, 0, 0)};
  const Signed got = ours(request);
  EXPECT_EQ(
      got.canonical_request,
      "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
      "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
      "x-amz-date:20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-date\n"
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(got.string_to_sign,
            "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
            "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
  EXPECT_EQ(got.authorization,
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");

  auto signed_request = sigv4::sign_request(request, kAccessKey, bytes_of(kSecret));
  ASSERT_TRUE(signed_request.has_value());
  EXPECT_EQ(
      signed_request->added_headers,
      (std::vector<TextPair>{{"x-amz-content-sha256",
                              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
                             {"x-amz-date", "20130524T000000Z"}}));
  EXPECT_EQ(signed_request->signed_headers, "host;range;x-amz-content-sha256;x-amz-date");
}

struct ReferenceCase {
  std::string name;
  sigv4::SigningRequest request;
  std::string body;  // what the payload hash stands for
  // The headers as they reach the store, where they differ from the
  // request's (a padded name is trimmed on the wire).
  std::optional<std::vector<TextPair>> wire_headers;
};

// botocore's S3SigV4Auth, run by Debian's Python on the same requests.
std::vector<Signed> botocore_signatures(const std::vector<ReferenceCase>& cases) {
  qm::testing::ChildProcess python(
      {"/usr/bin/python3", std::string(QM_TRANSPORT_TESTDATA) + "/sigv4_botocore.py"}, {});
  for (const ReferenceCase& c : cases) {
    const auto& r = c.request;
    nlohmann::json params = nlohmann::json::array();
    for (const auto& [name, value] : r.query) params.push_back({name, value});
    nlohmann::json headers = nlohmann::json::array();
    for (const auto& [name, value] : c.wire_headers.value_or(r.headers)) {
      headers.push_back({name, value});
    }
    const std::string host = c.wire_headers.value_or(r.headers).front().second;
    const nlohmann::json line = {
        {"method", r.method},
        {"url", "https://" + host + (r.path.empty() ? "/" : r.path)},
        {"params", params},
        {"headers", headers},
        {"body_hex", to_hex(bytes_of(c.body))},
        {"unsigned", std::holds_alternative<sigv4::Unsigned>(r.payload)},
        {"region", r.region},
        {"service", r.service},
        {"timestamp", sigv4::amz_date(r.timestamp)},
        {"access_key", kAccessKey},
        {"secret", kSecret},
    };
    python.write_line(line.dump());
  }
  python.close_input();
  std::vector<Signed> out;
  while (auto line = python.read_line()) {
    const auto json = nlohmann::json::parse(*line);
    out.push_back({json["canonical_request"], json["string_to_sign"], json["authorization"]});
  }
  EXPECT_EQ(python.wait(), 0) << python.stderr_text();
  return out;
}

sigv4::SigningRequest get(std::string path, std::vector<TextPair> query = {}) {
  return {.method = "GET",
          .path = std::move(path),
          .query = std::move(query),
          .headers = {{"host", "s3.eu-central-1.example.com"}},
          .payload = sigv4::Sha256Of{},
          .region = "eu-central-1",
          .service = "s3",
          .timestamp = at(2026, 3, 5, 7, 4, 9)};
}

TEST(Sigv4, SignsAsBotocoreDoes) {
  static const std::string kBody = "the body of an upload\n";
  const std::string encoded_key = sigv4::uri_encode("generations/a b é~+.txt", true);
  const Sha256Digest body_digest = sha256(kBody);
  std::vector<ReferenceCase> cases;
  cases.push_back({"empty path", get(""), "", std::nullopt});
  cases.push_back(
      {"path-style listing", get("/my-bucket", {{"list-type", "2"}}), "", std::nullopt});
  cases.push_back(
      {"key with space, e-acute, tilde, plus", get("/my-bucket/" + encoded_key), "", std::nullopt});
  cases.push_back({"listing query",
                   get("/my-bucket", {{"list-type", "2"},
                                      {"prefix", "generations/"},
                                      {"max-keys", "1000"},
                                      {"continuation-token", "a+b"}}),
                   "", std::nullopt});
  {
    auto r = get("/my-bucket/x");
    r.headers.push_back({"x-amz-meta-note", "  a\tb   c \t "});
    r.headers.push_back({"X-Amz-Meta-Blank", "\t  \t"});
    cases.push_back({"tabs and runs of blanks", std::move(r), "", std::nullopt});
  }
  {
    auto r = get("/my-bucket/x");
    r.headers = {{" Host ", "s3.eu-central-1.example.com"}};
    cases.push_back({"padded host name", std::move(r), "",
                     std::vector<TextPair>{{"Host", "s3.eu-central-1.example.com"}}});
  }
  {
    auto r = get("/my-bucket/x");
    r.method = "PUT";
    r.payload = sigv4::Sha256Of{bytes_of(kBody)};
    cases.push_back({"buffered upload", std::move(r), kBody, std::nullopt});
  }
  {
    auto r = get("/my-bucket/x");
    r.method = "PUT";
    r.payload = sigv4::Unsigned{};
    cases.push_back({"unsigned payload", std::move(r), kBody, std::nullopt});
  }
  {
    auto r = get("/my-bucket/x");
    r.method = "PUT";
    r.payload = sigv4::Digest{body_digest};
    cases.push_back({"digest of a spooled upload", std::move(r), kBody, std::nullopt});
  }
  for (const auto when : {at(2026, 12, 31, 23, 59, 59), at(2027, 1, 1, 0, 0, 0)}) {
    auto r = get("/my-bucket/x");
    r.method = "HEAD";
    r.timestamp = when;
    cases.push_back({"at " + sigv4::amz_date(when), std::move(r), "", std::nullopt});
  }

  const auto reference = botocore_signatures(cases);
  ASSERT_EQ(reference.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const Signed got = ours(cases[i].request);
    EXPECT_EQ(got.canonical_request, reference[i].canonical_request);
    EXPECT_EQ(got.string_to_sign, reference[i].string_to_sign);
    EXPECT_EQ(got.authorization, reference[i].authorization);
  }

  // What the table stands for, spelled out.
  EXPECT_TRUE(ours(cases[0].request).canonical_request.starts_with("GET\n/\n\n"));
  EXPECT_EQ(encoded_key, "generations/a%20b%20%C3%A9~%2B.txt");
  EXPECT_TRUE(
      ours(cases[2].request)
          .canonical_request.starts_with("GET\n/my-bucket/generations/a%20b%20%C3%A9~%2B.txt\n"));
  EXPECT_EQ(sigv4::canonical_query(cases[3].request.query),
            "continuation-token=a%2Bb&list-type=2&max-keys=1000&prefix=generations%2F");
  EXPECT_NE(ours(cases[4].request).canonical_request.find("\nx-amz-meta-note:a b c\n"),
            std::string::npos);
  EXPECT_TRUE(ours(cases[7].request).canonical_request.ends_with("\nUNSIGNED-PAYLOAD"));
  EXPECT_EQ(ours(cases[8].request), ours(cases[6].request));
  const Signed last_second = ours(cases[9].request);
  const Signed next_day = ours(cases[10].request);
  EXPECT_NE(last_second.string_to_sign.find("\n20261231T235959Z\n20261231/"), std::string::npos);
  EXPECT_NE(next_day.string_to_sign.find("\n20270101T000000Z\n20270101/"), std::string::npos);
}

// botocore folds a repeated header into one line with a comma; the signer
// keeps one line per header given.
TEST(Sigv4, AHeaderGivenTwiceKeepsTwoLines) {
  auto r = get("/b/x");
  r.headers.push_back({"x-amz-meta-tag", "b"});
  r.headers.push_back({"X-Amz-Meta-Tag", " a "});
  auto canonical = sigv4::canonical_request(r);
  ASSERT_TRUE(canonical.has_value());
  EXPECT_NE(canonical->text.find("\nx-amz-meta-tag:a\nx-amz-meta-tag:b\n"), std::string::npos);
  EXPECT_EQ(canonical->signed_headers,
            "host;x-amz-content-sha256;x-amz-date;x-amz-meta-tag;x-amz-meta-tag");
}

TEST(Sigv4, RefusalsCarryTheirPlace) {
  const auto refusal = [](sigv4::SigningRequest r) {
    auto signed_request = sigv4::sign_request(r, kAccessKey, bytes_of(kSecret));
    return signed_request ? sigv4::SigningError{} : signed_request.error();
  };
  auto blank_method = get("/b");
  blank_method.method = " \t";
  EXPECT_EQ(refusal(blank_method), sigv4::SigningError{sigv4::BlankMethod{}});
  auto no_host = get("/b");
  no_host.headers = {{"hostname", "x"}};
  EXPECT_EQ(refusal(no_host), sigv4::SigningError{sigv4::MissingHostHeader{}});
  auto blank_name = get("/b");
  blank_name.headers.push_back({" \t ", "x"});
  EXPECT_EQ(refusal(blank_name), sigv4::SigningError{sigv4::BlankHeaderName{1}});
  EXPECT_EQ(sigv4::canonical_headers({}).error(), sigv4::SigningError{sigv4::MissingHostHeader{}});
}

TEST(Sigv4, UriEncodeWorksOnBytes) {
  const struct {
    std::string_view in;
    bool keep_slash;
    std::string_view out;
  } cases[] = {
      {"", false, ""},
      {"AZaz09-._~", false, "AZaz09-._~"},
      {"a/b c", true, "a/b%20c"},
      {"a/b c", false, "a%2Fb%20c"},
      {"é+%=&?#", true, "%C3%A9%2B%25%3D%26%3F%23"},
      {std::string_view("\0\xff", 2), true, "%00%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(sigv4::uri_encode(c.in, c.keep_slash), c.out) << c.in;
}

TEST(Sigv4, TimestampTexts) {
  EXPECT_EQ(sigv4::amz_date(at(2026, 3, 5, 7, 4, 9)), "20260305T070409Z");
  EXPECT_EQ(sigv4::date_stamp(at(2026, 3, 5, 7, 4, 9)), "20260305");
  EXPECT_EQ(sigv4::payload_hash_text(sigv4::Sha256Of{}),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace qm::backup::sigv4_test
