// A paired host's answer head, read from the bytes received so far as the
// exchange reads it after every read.
#include "backup/transport/host_http_head.h"

#include "fuzz/fuzz_support.h"

// Gives the whole input to read_head once and holds the result to the rules of whichever of three
// outcomes it is: an error, a head still incomplete, or a head read. Only a head that was read
// goes on to first_body_bytes, along with the same received bytes.
int qm::fuzz::host_http_head_fuzz::one_input(const std::uint8_t* data, std::size_t size) {
  using namespace qm;
  const std::string_view received = fuzz::as_text(data, size);
  const auto head = host_http::read_head(received);
  if (!head) {
    const TransportErrorKind kind = head.error().kind();
    fuzz::expect(kind == TransportErrorKind::Connection ||
                     kind == TransportErrorKind::ResponseTooLarge ||
                     kind == TransportErrorKind::RedirectRefused,
                 "a head fails only with its own kinds");
    return 0;
  }
  if (!*head) {
    // The bound is strict: with exactly kHeadLimit bytes in hand, read_head must have given a head
    // or an error.
    fuzz::expect(size < host_http::kHeadLimit,
                 "an incomplete head is waited for only within its limit");
    fuzz::expect(received.find("\r\n\r\n") == std::string_view::npos,
                 "a complete head is never waited for");
    return 0;
  }
  const host_http::ResponseHead& read = **head;
  // The size is compared first because substr would quietly shorten a length past the input.
  fuzz::expect(read.size <= size && received.substr(0, read.size).ends_with("\r\n\r\n"),
               "the head ends at its blank line");
  fuzz::expect(read.content_length <= host_http::kBodyLimit,
               "the declared body is within the limit");
  fuzz::expect(read.status < 300 || read.status > 399, "a redirect is never read");
  fuzz::expect(!read.headers.empty(), "a framed head has headers");
  // With a declared length of 5 and 9 bytes after the head, at most 5 may come back.
  fuzz::expect(host_http::first_body_bytes(received, read).size() <= read.content_length,
               "no body byte past the declared length is kept");
  return 0;
}
