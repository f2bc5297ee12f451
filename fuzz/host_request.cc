// The paired host's request heads: any bytes measured and read as the host
// reads what a client sent, the route looked up and the Authorization value
// read. A head that reads has an upper-case method and a URL-safe absolute
// path; an Authorization value that reads is written back byte for byte.
#include "host/host_request.h"

#include <algorithm>

#include "backup/transport/host_signature.h"
#include "fuzz/fuzz_support.h"
#include "host/host_routes.h"
#include "platform/hex.h"

int qm::fuzz::host_request_fuzz::one_input(const std::uint8_t* data, std::size_t size) {
  using namespace qm;
  const std::string_view text = fuzz::as_text(data, size);
  if (const auto value = host_signature::parse_authorization(text)) {
    const auto sig = from_hex(value->signature);
    fuzz::expect(sig && sig->size() == 32, "a signature is 32 bytes of hex");
    Sha256Digest digest{};
    std::copy(sig->begin(), sig->end(), digest.begin());
    fuzz::expect(host_signature::authorization(value->fields, digest) == text,
                 "an Authorization value is written back as it came");
  }
  const auto length = host_request::head_length(text);
  if (!length) return 0;
  fuzz::expect(*length <= text.size() && text.substr(0, *length).ends_with("\r\n\r\n"),
               "a head ends at its empty line");
  const auto head = host_request::parse_head(text.substr(0, *length));
  if (!head) return 0;
  fuzz::expect(head->path.starts_with('/') && host_request::is_url_safe_path(head->path),
               "a head's path is URL-safe and absolute");
  fuzz::expect(!head->method.empty() &&
                   std::ranges::all_of(head->method, [](char c) { return c >= 'A' && c <= 'Z'; }),
               "a head's method is an upper-case word");
  fuzz::expect(head->run_id.size() <= 128, "a run id is at most 128 bytes");
  (void)host_routes::match(head->method, head->path);
  if (head->authorization) (void)host_signature::parse_authorization(*head->authorization);
  return 0;
}
