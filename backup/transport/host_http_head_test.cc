// The answer's head, one table run twice: on the pure reader, and over the
// wire from a scripted TLS peer that sends the answer and closes.
#include "backup/transport/host_http_head.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "backup/transport/host_http.h"
#include "testing/backup/host_peer.h"

namespace qm::host_http::host_http_head_test {

using namespace std::chrono_literals;
using testing::CertificateKit;
using testing::PeerStep;
using testing::ScriptedTlsPeer;

// A head that reads: its status, its Content-Length, and the body bytes that
// came with it (at most Content-Length).
struct Read {
  // In the table this is the declared length; in the wire test's outcome it is the size of the
  // body that was delivered.
  std::uint16_t status;
  std::uint64_t length;
  std::string first_body;
};

// One row serves both runs: the pure reader must give exactly this outcome, while the wire test
// first adapts it to what a full exchange does with the body.
struct HeadCase {
  const char* name;
  std::string answer;  // then the peer closes
  std::variant<Read, TransportError> expected;
};

TransportError failed(std::string_view step) { return TransportError::connection(step); }

// A head of exactly `size` bytes with no line end after the padding, so it stays incomplete until
// a caller appends one. The fixed text takes 24 bytes, so 16,384 gives 16,360 letters "a"; a size
// under 24 would cut the text itself.
std::string padded_head(std::size_t size) {
  std::string head = "HTTP/1.1 200 OK\r\nX-Pad: ";
  head.resize(size, 'a');
  return head;
}

// Several rows sit on either side of a limit and should be changed in pairs: 16,383 bytes is still
// an incomplete head while 16,384 is too large, and a length of 2^31 is read while one more is
// refused.
std::vector<HeadCase> cases() {
  // Some values are chosen to the digit. 18446744073709551616 is 2^64, one more than 64 bits hold.
  // The long head that ends has 16,000 + 23 bytes, still under the limit. The byte E9 opens a
  // longer UTF-8 sequence, but a carriage return follows it, so the head is not valid UTF-8.
  return {
      {"http 1.0 with a length", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabc",
       Read{200, 3, "abc"}},
      {"http 2", "HTTP/2 200\r\nContent-Length: 0\r\n\r\n", failed("response_not_http_1x")},
      {"not http at all", "SSH-2.0 x\r\nContent-Length: 0\r\n\r\n", failed("response_not_http_1x")},
      {"no reason phrase", "HTTP/1.1 204\r\nContent-Length: 0\r\n\r\n", Read{204, 0, ""}},
      {"a plus sign", "HTTP/1.1 +200 OK\r\nContent-Length: 0\r\n\r\n", Read{200, 0, ""}},
      {"a 4xx is an answer", "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno",
       Read{404, 2, "no"}},
      {"status 70000", "HTTP/1.1 70000 OK\r\nContent-Length: 0\r\n\r\n",
       failed("response_status_not_a_number")},
      {"empty status", "HTTP/1.1 \r\nContent-Length: 0\r\n\r\n",
       failed("response_status_not_a_number")},
      {"status with a sign only", "HTTP/1.1 + OK\r\nContent-Length: 0\r\n\r\n",
       failed("response_status_not_a_number")},
      {"protocol alone", "HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       failed("response_status_line_malformed")},
      {"301 with a location",
       "HTTP/1.1 301 Moved\r\nLocation: https://x/\r\nContent-Length: 0\r\n\r\n",
       TransportError::bare(TransportErrorKind::RedirectRefused)},
      {"301 without", "HTTP/1.1 301 Moved\r\n\r\n",
       TransportError::bare(TransportErrorKind::RedirectRefused)},
      {"304 with a location",
       "HTTP/1.1 304 Not Modified\r\nLocation: /a\r\nContent-Length: 0\r\n\r\n",
       TransportError::bare(TransportErrorKind::RedirectRefused)},
      {"304 without", "HTTP/1.1 304 Not Modified\r\nContent-Length: 0\r\n\r\n",
       TransportError::bare(TransportErrorKind::RedirectRefused)},
      {"transfer-encoding beside a length",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nabc",
       failed("response_not_length_framed")},
      {"no header at all", "HTTP/1.1 200 OK\r\n\r\n", failed("response_not_length_framed")},
      {"no content-length", "HTTP/1.1 200 OK\r\nX-A: b\r\n\r\n",
       failed("response_not_length_framed")},
      {"a length in spaces", "HTTP/1.1 200 OK\r\nContent-Length:  5 \r\n\r\nhello",
       Read{200, 5, "hello"}},
      {"a length in upper case and +", "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: +2\r\n\r\nok",
       Read{200, 2, "ok"}},
      {"a length with a comma", "HTTP/1.1 200 OK\r\nContent-Length: 1,0\r\n\r\n",
       failed("response_length_unparseable")},
      {"a length that is a sign", "HTTP/1.1 200 OK\r\nContent-Length: +\r\n\r\n",
       failed("response_length_unparseable")},
      {"a length past 64 bits", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n",
       failed("response_length_unparseable")},
      {"the first length decides",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: x\r\n\r\nabcd", Read{200, 2, "ab"}},
      {"2^31 declared", "HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\n\r\n",
       Read{200, 2'147'483'648, ""}},
      {"2^31 + 1 declared", "HTTP/1.1 200 OK\r\nContent-Length: 2147483649\r\n\r\n",
       TransportError::too_large(2'147'483'648)},
      {"a head past 16,383 bytes", padded_head(16'384), TransportError::too_large(16'384)},
      {"a head of 16,383 bytes, then a close", padded_head(16'383),
       failed("closed_before_response")},
      {"a long head that ends", padded_head(16'000) + "\r\nContent-Length: 0\r\n\r\n",
       Read{200, 0, ""}},
      {"a head that is not UTF-8", "HTTP/1.1 200 OK\r\nX-A: caf\xe9\r\nContent-Length: 0\r\n\r\n",
       failed("response_head_not_utf8")},
      {"a close before the head", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n",
       failed("closed_before_response")},
      {"a close before a byte", "", failed("closed_before_response")},
  };
}

// The pure reader's outcome when the answer is all there is: an incomplete
// head is what a close before its end gives.
std::variant<Read, TransportError> read_alone(std::string_view answer) {
  auto head = read_head(answer);
  if (!head) return head.error();
  // The outer expected holds a value here, but its optional is empty: the reader wants more bytes.
  // The step word must match the one the exchange reports when the peer closes early, because both
  // runs share the row.
  if (!*head) return failed("closed_before_response");
  return Read{(*head)->status, (*head)->content_length,
              std::string(first_body_bytes(answer, **head))};
}

// Outcomes are compared as text, so a failed check prints both sides in readable form, and two
// errors count as equal when their debug texts match. A Read of 200, 2 and "ab" becomes "200
// length 2 body 'ab'".
std::string describe(const std::variant<Read, TransportError>& outcome) {
  if (const auto* error = std::get_if<TransportError>(&outcome)) return error->debug();
  const Read& read = std::get<Read>(outcome);
  return std::to_string(read.status) + " length " + std::to_string(read.length) + " body '" +
         read.first_body + "'";
}

TEST(HostHttpHead, EachHeadReadsOrFailsAsItsCaseSays) {
  for (const HeadCase& c : cases()) {
    // The whole answer is passed in one call, so this run does not cover a head that arrives in
    // pieces. EXPECT lets the remaining rows run after a mismatch, and the name tells which row
    // failed.
    EXPECT_EQ(describe(read_alone(c.answer)), describe(c.expected)) << c.name;
  }
}

TEST(HostHttpHead, EachHeadReadsTheSameOverTheWire) {
  auto config = testing::pinned_to(CertificateKit::shared().leaf());
  for (const HeadCase& c : cases()) {
    // Each row gets its own peer, since a peer closes after its one answer. It presents the same
    // leaf certificate the config is pinned to.
    ScriptedTlsPeer peer(CertificateKit::shared().leaf(), {PeerStep::reply_and_close(c.answer)});
    Result result = exchange(*config, testing::host_get(peer), 10s);
    // Over the wire a body shorter than declared ends in a short read, and
    // one declared past what the exchange buffers is refused before it is read.
    std::variant<Read, TransportError> expected = c.expected;
    // Rows that expect an error stay as they are: a refused head ends the exchange the same way
    // before any body matters.
    if (const auto* read = std::get_if<Read>(&c.expected)) {
      // The body limit depends on the status, so the 404 row is measured against the error limit
      // and the 200 rows against the object limit.
      const bool success = read->status >= 200 && read->status <= 299;
      const std::uint64_t limit = success ? kBufferedObjectLimit : kErrorBodyLimit;
      // The limit comes first because the exchange refuses such a length before reading. With the
      // branches swapped, a length both past the limit and longer than the bytes sent would
      // wrongly expect a short read.
      if (read->length > limit) {
        expected = TransportError::too_large(limit);
      } else if (read->first_body.size() < read->length) {
        expected = TransportError::short_read(read->length, read->first_body.size());
      }
    }
    // A successful result has no declared length to compare, so the size of its body stands in for
    // it. The two agree because a row whose body falls short has already been turned into an
    // error. A missing body counts as 0 bytes.
    std::variant<Read, TransportError> outcome =
        result
            ? std::variant<Read, TransportError>(Read{
                  result->status, result->body ? result->body->size() : 0,
                  std::string(result->body ? std::string(result->body->begin(), result->body->end())
                                           : "")})
            : std::variant<Read, TransportError>(result.error());
    EXPECT_EQ(describe(outcome), describe(expected)) << c.name;
  }
}

// The line without a colon vanishes, both x-dup lines stay as separate entries, and a header with
// nothing after its colon is kept with an empty value.
TEST(HostHttpHead, HeaderLinesAreTrimmedLowerCasedAndKeptInOrder) {
  std::string answer =
      "HTTP/1.1 200 OK\r\nX-Dup: 1\r\nno colon here\r\n  X-Dup :  two words \r\n"
      "Content-Length: 0\r\nX-Empty:\r\n\r\n";
  auto head = read_head(answer);
  // Both levels are checked, the error first, because the lines below dereference the expected and
  // the optional.
  ASSERT_TRUE(head && *head);
  std::vector<std::pair<std::string, std::string>> expected = {
      {"x-dup", "1"}, {"x-dup", "two words"}, {"content-length", "0"}, {"x-empty", ""}};
  EXPECT_EQ((*head)->headers, expected);
  // Nothing follows the blank line, so the head's size is the whole answer.
  EXPECT_EQ((*head)->size, answer.size());
}

// The last part lacks only its final line feed. "HTT" also waits, since the protocol is not judged
// until the blank line is there.
TEST(HostHttpHead, WaitsForMoreWhileTheHeadIsIncompleteAndWithinItsLimit) {
  for (std::string_view part :
       {"", "HTT", "HTTP/1.1 200 OK\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r"}) {
    auto head = read_head(part);
    // Stops the test on an error, as the next line reaches into the expected.
    ASSERT_TRUE(head.has_value()) << part;
    EXPECT_FALSE(head->has_value()) << part;
  }
}

}  // namespace qm::host_http::host_http_head_test
