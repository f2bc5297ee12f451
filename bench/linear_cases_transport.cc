// The rows of what the transports read from the other side: object store
// listings, errors and answers, the paired host's heads, replies and
// pairing messages, the host's own reading of requests, and the texts that
// name a peer (addresses, certificate pins, pairing codes).
#include <array>
#include <chrono>
#include <string>

#include "backup/objects/object_interface.h"
#include "backup/transport/fingerprint.h"
#include "backup/transport/host_address.h"
#include "backup/transport/host_http_head.h"
#include "backup/transport/host_pairing.h"
#include "backup/transport/host_pairing_exchange.h"
#include "backup/transport/host_pairing_short.h"
#include "backup/transport/host_replies.h"
#include "backup/transport/host_signature.h"
#include "backup/transport/http_agent.h"
#include "backup/transport/object_store_transport.h"
#include "backup/transport/s3_error.h"
#include "backup/transport/s3_list_page.h"
#include "bench/linear_cases.h"
#include "bench/linear_shapes.h"
#include "host/host_request.h"
#include "host/host_routes.h"
#include "host/host_server.h"
#include "host/host_short_pairing.h"

namespace qm::bench::linear {

namespace linear_cases_transport_detail {

// A text that names a peer, typed or pasted: refused past a few hundred
// bytes, measured to 1 MiB.
constexpr std::size_t kTextCap = kMiB;
// The response headers curl hands over: 300 KiB at most.
constexpr std::size_t kAnswerHeadCap = 300 * kKiB;

// Views the same memory without copying it. AllocationPeak counts what a timed call allocates, so
// a copy made here would be charged to the reader. The span is valid only as long as the text
// behind it.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The result is dropped, here and in the readers below: the ladder wants only the time and memory
// of the call, so a refused input is measured like an accepted one. An exception is different, as
// measure() catches it and returns the row with an error and no sizes.
void read_list_page(std::string_view xml) { (void)s3_xml::parse_list_page(bytes_of(xml)); }

void read_s3_error(std::string_view xml) { (void)s3_error::classify(bytes_of(xml)); }

// Both parsers get the whole text, whether or not the first accepts it, and the row's time is the
// sum of the two.
void read_host_address(std::string_view text) {
  (void)IpAddress::parse(text);
  (void)StoredAddress::parse(text);
}

void read_pin(std::string_view text) { (void)fingerprint::parse_hex(text); }

// decode_payload gets the raw text, not what parse_code made of it, so it runs even on a code that
// parse_code refuses.
void read_pairing_code(std::string_view text) {
  (void)host_pairing::parse_code(text);
  (void)host_pairing::decode_payload(bytes_of(text));
}

void read_short_code(std::string_view text) { (void)host_pairing_short::parse_code(text); }

void read_http_head(std::string_view received) {
  // The result is wrapped twice, and both layers must hold something before **head may be read.
  // For a row such as "incomplete head", whose input has no blank line, the cost is that of
  // read_head's search for the end.
  if (auto head = host_http::read_head(received); head && *head) {
    (void)host_http::first_body_bytes(received, **head);
  }
}

// Every reader gets every body, also those shaped for another reply. Their times add up, so a
// steep row does not tell which reader is steep, and a quadratic one shows once it outweighs the
// rest: 5 ms of linear work beside 1 ms of quadratic grows to 10 + 4 = 14 ms at the next doubling,
// a ratio of 2.3, under the 3 that counts as steep.
void read_host_replies(std::string_view body) {
  (void)host_replies::read_head(bytes_of(body));
  (void)host_replies::read_list(bytes_of(body));
  (void)host_replies::read_space(bytes_of(body));
  (void)host_replies::says_object_missing(bytes_of(body));
  (void)host_replies::read_refusal(bytes_of(body));
  (void)host_replies::read_marker(bytes_of(body));
}

// The answer as the transport takes it in: each header line read as curl
// hands it over, then the buffered answer checked for a GET and a HEAD.
void read_store_answer(std::string_view text) {
  // The inputs start at the first header and carry no status line, so the status is set by hand.
  ObjectStoreResponse response;
  response.status = 200;
  // The head ends before the blank line, or is the whole text if there is none, as find then
  // returns npos. For "content-length: 4\r\n\r\nbody" head_end is 17, the head is the one header
  // line, and the body starts at 21.
  const std::size_t head_end = std::min(text.find("\r\n\r\n"), text.size());
  std::string_view head = text.substr(0, head_end);
  while (!head.empty()) {
    const std::size_t end = std::min(head.find('\n'), head.size());
    // The cut is at the line feed, so a line still ends in its carriage return when it gets here,
    // except the last, which stops at head_end. A line that yields no field is skipped and the
    // loop goes on.
    if (auto field = http_head::field(head.substr(0, end))) {
      response.headers.push_back(std::move(*field));
    }
    // The last line has no line feed, so end is already head.size(); removing end + 1 would go
    // past the view, which is undefined. Each turn removes at least one byte, so the loop ends.
    head.remove_prefix(std::min(end + 1, head.size()));
  }
  // Without a blank line head_end + 4 lies past the end, where substr would throw; the min makes
  // the body empty instead.
  const std::string_view body = text.substr(std::min(head_end + 4, text.size()));
  response.body = std::vector<std::uint8_t>(body.begin(), body.end());
  // HEAD is given the same answer as GET, body included, although HTTP sends no body with a HEAD
  // answer. The length is asked only of an answer that read_response accepted.
  for (const auto method : {HttpMethod::Get, HttpMethod::Head}) {
    if (auto read = object_store::read_response(method, response)) {
      (void)object_store::declared_length(*read);
    }
  }
}

// The authorization parser first gets the whole text, so it is measured even when the text is no
// request. It then runs again on the header's value, if the head parses and has one.
void read_host_request(std::string_view text) {
  (void)host_signature::parse_authorization(text);
  // head_length decides how much of the text is the head, and parse_head sees only that much.
  // Without a length, or with a head that does not parse, neither the route nor the header's value
  // is looked at.
  const auto length = host_request::head_length(text);
  if (!length) return;
  const auto head = host_request::parse_head(text.substr(0, *length));
  if (!head) return;
  (void)host_routes::match(head->method, head->path);
  if (head->authorization) (void)host_signature::parse_authorization(*head->authorization);
}

// The qualified name matters: a bare read_list_body would find this function itself and recurse
// without end.
void read_list_body(std::string_view body) { (void)host_routes::read_list_body(body); }

// One host for the whole run, made at the first call, which time_size leaves untimed, so its
// construction stays out of the figures. Whatever state one call leaves in it is there for the
// next, across sizes and rows.
ShortCodePairing& offering_host() {
  static const std::array<std::uint8_t, 5> kPassword = {1, 2, 3, 4, 5};
  static ShortCodePairing host(
      SecretBytes(kPassword), CertificatePin{}, std::chrono::hours(24), system_clock(),
      []() -> std::expected<HandedPairing, PairingWriteError> {
        // Asked for a pairing to hand over, the host always gets an error, so no row can end with
        // a pairing made.
        return std::unexpected(PairingWriteError{"never made", false});
      },
      [](const std::string&) {});
  return host;
}

// Each body goes through the two bare readers and then through the host's own hello and confirm,
// in that order. A hello body therefore also reaches the confirm side, and the other way round;
// the row's time covers all four calls.
void read_pairing_request(std::string_view body) {
  (void)host_short_pairing::read_hello(body);
  (void)host_short_pairing::read_confirm(body);
  (void)offering_host().hello(body);
  (void)offering_host().confirm(body);
}

// The paired device's side of the same exchange: it reads what the host answers, as bytes, and
// needs no ShortCodePairing.
void read_pairing_reply(std::string_view body) {
  (void)host_pairing_short::read_hello(bytes_of(body));
  (void)host_pairing_short::read_confirm(bytes_of(body));
}

// The repeated part goes in at the @, between complete elements, so the page stays well formed if
// the part is. KeyCount remains 1 however many entries are put in.
constexpr std::string_view kListPage =
    R"(<?xml version="1.0" encoding="UTF-8"?><ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">)"
    R"(<IsTruncated>false</IsTruncated>@<Name>b</Name><KeyCount>1</KeyCount></ListBucketResult>)";
// About 193 bytes an entry, so a page of 1 MiB holds over 5,000 of them.
constexpr std::string_view kContents =
    R"(<Contents><Key>blobs/ab/#</Key><LastModified>2026-12-15T04:27:10.000Z</LastModified>)"
    R"(<ETag>"d20caec3b48a1eef164cb4ca81ba2587"</ETag><Size>1</Size><StorageClass>STANDARD</StorageClass></Contents>)";
// Here the @ is inside the key: the page keeps a single entry and only its key grows.
constexpr std::string_view kOneKey = R"(<Contents><Key>@</Key><Size>1</Size></Contents>)";
// The @ is at the start of a line, so what goes in must be whole header lines, each with its own
// \r\n.
constexpr std::string_view kHttpHead = "HTTP/1.1 200 OK\r\n@Content-Length: 0\r\n\r\n";
// The @ is inside one value: the number of lines stays the same and a single line grows.
constexpr std::string_view kLongHeader = "HTTP/1.1 200 OK\r\nX-Pad: @\r\nContent-Length: 0\r\n\r\n";
// The @ is in the path, so a unit of "a/" adds components, while "%41", an escaped A, lengthens
// one component.
constexpr std::string_view kRequest =
    "GET /backup/object/get/@ HTTP/1.1\r\nHost: 127.0.0.1:9443\r\nConnection: close\r\n\r\n";

// Two frames, one in the other: the key is filled first, to what the page's frame leaves of n, so
// that the finished page comes to about n bytes. n must not be smaller than kListPage, as the
// unsigned subtraction would wrap round to a huge size.
std::string one_key(std::string_view unit, std::size_t n) {
  return put(kListPage, fill(kOneKey, unit, n - kListPage.size()));
}

// clang-format off
constexpr LinearCase kCases[] = {
  {"s3_list_page", "many entries", kListingPageBytesLimit, [](std::size_t n) { return fill(kListPage, kContents, n); }, read_list_page},
  {"s3_list_page", "many XML entities", kListingPageBytesLimit, [](std::size_t n) { return one_key("&amp;&#x41;&lt;", n); }, read_list_page},
  {"s3_list_page", "long key", kListingPageBytesLimit, [](std::size_t n) { return one_key(kLetters, n); }, read_list_page},
  {"s3_list_page", "deep unknown elements", kListingPageBytesLimit, [](std::size_t n) { return fill(kListPage, nested("<X>", "x", "</X>", 100), n); }, read_list_page},
  {"s3_list_page", "many comments", kListingPageBytesLimit, [](std::size_t n) { return fill(kListPage, "<!-- c -->", n); }, read_list_page},
  {"s3_list_page", "many attributes", kListingPageBytesLimit, [](std::size_t n) { return fill(put(kListPage, "<X @/>"), "a#=\"v\"", n, " "); }, read_list_page},
  {"s3_error", "many elements", s3_error::kMaxErrorBody, [](std::size_t n) { return fill("<Error>@<Code>SlowDown</Code></Error>", "<Detail>d</Detail>", n); }, read_s3_error},
  {"s3_error", "many XML entities", s3_error::kMaxErrorBody, [](std::size_t n) { return fill("<Error><Code>SlowDown</Code><Message>@</Message></Error>", "&amp;&#65;", n); }, read_s3_error},
  {"s3_error", "deep elements", s3_error::kMaxErrorBody, [](std::size_t n) { return fill("<Error>@<Code>SlowDown</Code></Error>", nested("<X>", "x", "</X>", 100), n); }, read_s3_error},
  {"host_address", "long IPv6 address", kTextCap, [](std::size_t n) { return fill("[@1]:9443", "0:", n); }, read_host_address},
  {"host_address", "long zone", kTextCap, [](std::size_t n) { return fill("[fe80::1%@]:9443", "eth", n); }, read_host_address},
  {"host_address", "white space", kTextCap, [](std::size_t n) { return fill("@10.0.0.5:9443", " ", n); }, read_host_address},
  {"certificate_pin", "many groups", kTextCap, [](std::size_t n) { return fill("@", "0a0b-", n); }, read_pin},
  {"certificate_pin", "white space", kTextCap, [](std::size_t n) { return fill("@00", " \xE3\x80\x80", n); }, read_pin},
  {"pairing_code", "many groups", kTextCap, [](std::size_t n) { return fill("QMPR01@", "-00000000", n); }, read_pairing_code},
  {"pairing_code", "spaced lower case", kTextCap, [](std::size_t n) { return fill("qmpr01@", " 0000 0000", n); }, read_pairing_code},
  {"short_pairing_code", "many groups", kTextCap, [](std::size_t n) { return fill("QMPS1@", " 1 0", n); }, read_short_code},
  {"short_pairing_code", "white space", kTextCap, [](std::size_t n) { return fill("@QMPS1", " \t", n); }, read_short_code},
  {"host_http_head", "many header lines", host_http::kHeadLimit, [](std::size_t n) { return fill(kHttpHead, "X-H#: v\r\n", n); }, read_http_head},
  {"host_http_head", "long header", host_http::kHeadLimit, [](std::size_t n) { return fill(kLongHeader, kLetters, n); }, read_http_head},
  {"host_http_head", "incomplete head", host_http::kHeadLimit, [](std::size_t n) { return fill("HTTP/1.1 200 OK\r\n@", "X: v\r\n", n); }, read_http_head},
  {"host_replies", "many listed objects", kListingBytesLimit, [](std::size_t n) { return fill(R"({"objects":[@]})", R"({"key":"blobs/#","size":1,"sha256":null})", n, ","); }, read_host_replies},
  {"host_replies", "escapes in a marker", kBufferedObjectLimit, [](std::size_t n) { return fill(R"({"format_version":1,"destination_id":"@"})", kMixedEscapes, n); }, read_host_replies},
  {"host_replies", "unknown members", kBufferedObjectLimit, [](std::size_t n) { return fill(R"({@,"present":true,"size":1})", R"("x#":[null])", n, ","); }, read_host_replies},
  {"object_store_answer", "many header lines", kAnswerHeadCap, [](std::size_t n) { return fill("@content-length: 4\r\n\r\nbody", "x-amz-meta-#: v\r\n", n); }, read_store_answer},
  {"object_store_answer", "long header", kAnswerHeadCap, [](std::size_t n) { return fill("x-pad: @\r\ncontent-length: 4\r\n\r\nbody", kLetters, n); }, read_store_answer},
  {"object_store_answer", "many lengths", kAnswerHeadCap, [](std::size_t n) { return fill("@\r\nbody", "content-length: 4\r\n", n); }, read_store_answer},
  {"host_request", "many header lines", host_request::kHeadLimit, [](std::size_t n) { return fill("GET /backup/space HTTP/1.1\r\n@\r\n", "X-H#: v\r\n", n); }, read_host_request},
  {"host_request", "many path components", host_request::kHeadLimit, [](std::size_t n) { return fill(kRequest, "a/", n); }, read_host_request},
  {"host_request", "percent escapes", host_request::kHeadLimit, [](std::size_t n) { return fill(kRequest, "%41", n); }, read_host_request},
  {"host_request", "long authorization", host_request::kHeadLimit, [](std::size_t n) { return fill("GET /backup/space HTTP/1.1\r\nAuthorization: Quillmark1-HMAC-SHA256 @sig=00\r\n\r\n", "ts=1, ", n); }, read_host_request},
  {"host_list_body", "escapes in a prefix", HostServer::kSmallBodyLimit, [](std::size_t n) { return fill(R"({"prefix":"@"})", kMixedEscapes, n); }, read_list_body},
  {"host_list_body", "unknown members", HostServer::kSmallBodyLimit, [](std::size_t n) { return fill(R"({@,"prefix":"p"})", R"("x#":[1,{"a":null}])", n, ","); }, read_list_body},
  {"host_pairing_request", "long message", ShortCodePairing::kBodyLimit, [](std::size_t n) { return fill(R"({"client_msg":"@"})", "42", n); }, read_pairing_request},
  {"host_pairing_request", "repeated keys", ShortCodePairing::kBodyLimit, [](std::size_t n) { return fill(R"({@})", R"("client_msg":"00")", n, ","); }, read_pairing_request},
  {"host_pairing_request", "escapes in a session", ShortCodePairing::kBodyLimit, [](std::size_t n) { return fill(R"({"session_id":"@","client_confirmation":"00FFab"})", kMixedEscapes, n); }, read_pairing_request},
  {"pairing_reply", "long message", kBufferedObjectLimit, [](std::size_t n) { return fill(R"({"host_msg":"@","session_id":"s"})", "41", n); }, read_pairing_reply},
  {"pairing_reply", "escapes in a bundle", kBufferedObjectLimit, [](std::size_t n) { return fill(R"({"host_confirmation":"00","sealed_bundle":"@"})", kUnicodeEscapes, n); }, read_pairing_reply},
  {"pairing_reply", "unknown members", kBufferedObjectLimit, [](std::size_t n) { return fill(R"({@,"host_msg":"41","session_id":"s"})", R"("x#":[1])", n, ","); }, read_pairing_reply},
};
// clang-format on

}  // namespace linear_cases_transport_detail

// The span points into a constexpr array at namespace scope, so it stays valid for the whole run.
// The detail namespace keeps this kCases apart from the array of the same name behind
// search_cases().
std::span<const LinearCase> transport_cases() { return linear_cases_transport_detail::kCases; }

}  // namespace qm::bench::linear
