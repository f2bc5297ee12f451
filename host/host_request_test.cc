// The host's request head reader: what it takes and what it refuses.
#include "host/host_request.h"

#include <gtest/gtest.h>

namespace qm::host::host_request_test {

TEST(HostRequestHead, ReadsTheHeadTheClientWrites) {
  // Header names come in mixed case, and Host, Connection and content-type are there to be read
  // past without effect.
  const std::string head =
      "POST /backup/object/put/a/b HTTP/1.1\r\nHost: 127.0.0.1:9443\r\nConnection: close\r\n"
      "Content-Length: 12\r\ncontent-type: application/octet-stream\r\nx-quillmark-run: "
      "backup-1-2\r\nAuthorization: Quillmark1-HMAC-SHA256 ts=1\r\n\r\n";
  // Body bytes that arrived with the head must not count towards its length.
  ASSERT_EQ(host_request::head_length(head + "body bytes.."), head.size());
  const auto parsed = host_request::parse_head(head);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->method, "POST");
  EXPECT_EQ(parsed->path, "/backup/object/put/a/b");
  EXPECT_EQ(parsed->content_length, 12u);
  EXPECT_EQ(parsed->authorization, "Quillmark1-HMAC-SHA256 ts=1");
  EXPECT_EQ(parsed->run_id, "backup-1-2");
}

TEST(HostRequestHead, EdgesOfWhatIsTaken) {
  struct Case {
    const char* name;
    std::string head;
    bool taken;
    std::uint64_t length = 0;
  };
  // Several refusals come from different steps. The folded line " b" passes the control byte
  // check, since that trims it, and fails in read_header for want of a colon. The bare LF stays
  // inside one line, because only CR LF splits, and fails the control byte check. The empty head
  // yields one empty line, which has no two spaces.
  const Case cases[] = {
      {"no content-length is an empty body", "GET /backup/space HTTP/1.1\r\n\r\n", true, 0},
      {"HTTP/1.0", "GET /a HTTP/1.0\r\nContent-Length: 3\r\n\r\n", true, 3},
      {"length beyond 64 bits saturates",
       "GET /a HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", true, UINT64_MAX},
      {"spaces round a value", "GET /a HTTP/1.1\r\nContent-Length:   7  \r\n\r\n", true, 7},
      {"transfer-encoding", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", false},
      {"transfer-encoding beside a length",
       "POST /a HTTP/1.1\r\nContent-Length: 1\r\ntransfer-encoding: identity\r\n\r\n", false},
      {"two lengths", "POST /a HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\n", false},
      {"signed length", "POST /a HTTP/1.1\r\nContent-Length: +1\r\n\r\n", false},
      {"length with a comma", "POST /a HTTP/1.1\r\nContent-Length: 1,2\r\n\r\n", false},
      {"two authorizations", "GET /a HTTP/1.1\r\nAuthorization: x\r\nAuthorization: y\r\n\r\n",
       false},
      {"HTTP/2", "GET /a HTTP/2\r\n\r\n", false},
      {"lower-case method", "get /a HTTP/1.1\r\n\r\n", false},
      {"relative path", "GET a HTTP/1.1\r\n\r\n", false},
      {"query", "GET /a?b=1 HTTP/1.1\r\n\r\n", false},
      {"percent", "GET /a%2e HTTP/1.1\r\n\r\n", false},
      {"one space only", "GET /a\r\n\r\n", false},
      {"header without colon", "GET /a HTTP/1.1\r\nNoColon\r\n\r\n", false},
      {"folded header", "GET /a HTTP/1.1\r\nX: a\r\n b\r\n\r\n", false},
      {"bare LF inside", "GET /a HTTP/1.1\r\nX: a\nY: b\r\n\r\n", false},
      {"empty head", "\r\n\r\n", false},
  };
  // Expectations rather than assertions let the remaining rows run after a failure, and the row's
  // name tells which one failed.
  for (const Case& c : cases) {
    const auto parsed = host_request::parse_head(c.head);
    EXPECT_EQ(parsed.has_value(), c.taken) << c.name;
    // A head that was taken wrongly has already failed above; its length would mean nothing, so it
    // is compared only for rows meant to pass.
    if (parsed && c.taken) {
      EXPECT_EQ(parsed->content_length, c.length) << c.name;
    }
  }
}

TEST(HostRequestHead, RunIdIsKeptOnlyWhenPrintable) {
  // 129 bytes is one over the limit of 128: the head is still accepted and only the run id is left
  // empty.
  const auto long_run = host_request::parse_head(
      "GET /a HTTP/1.1\r\nX-Quillmark-Run: " + std::string(129, 'r') + "\r\n\r\n");
  ASSERT_TRUE(long_run);
  EXPECT_EQ(long_run->run_id, "");
  // Only the last LF is lacking, so the head counts as incomplete and a reader must fetch more.
  EXPECT_FALSE(host_request::head_length("GET /a HTTP/1.1\r\n\r"));
}

}  // namespace qm::host::host_request_test
