// An object store's answer as the transport takes it in: each header line
// read as the client's header callback reads it, then the buffered answer's
// checks for a GET and for a HEAD. What passes is never a redirect, never
// declares more than the size limit and, but for HEAD, holds at least the
// bytes it declared.
#include "backup/transport/http_agent.h"
#include "backup/transport/object_store_transport.h"
#include "fuzz/fuzz_support.h"

int qm::fuzz::object_store_answer_fuzz::one_input(const std::uint8_t* data, std::size_t size) {
  using namespace qm;
  if (size < 2) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);
  ObjectStoreResponse response;
  response.status = static_cast<std::uint16_t>(data[0] | (data[1] << 8));
  const std::size_t head_end = std::min(text.find("\r\n\r\n"), text.size());
  std::string_view head = text.substr(0, head_end);
  while (!head.empty()) {
    const std::size_t end = std::min(head.find('\n'), head.size());
    if (auto field = http_head::field(head.substr(0, end))) {
      fuzz::expect(!field->first.empty(), "a header has a name");
      response.headers.push_back(std::move(*field));
    }
    head.remove_prefix(std::min(end + 1, head.size()));
  }
  const std::string_view body = text.substr(std::min(head_end + 4, text.size()));
  response.body = std::vector<std::uint8_t>(body.begin(), body.end());
  for (const auto method : {HttpMethod::Get, HttpMethod::Head}) {
    auto read = object_store::read_response(method, response);
    if (!read) continue;
    fuzz::expect(read->status < 300 || read->status > 399, "a redirect is never taken");
    const auto declared = object_store::declared_length(*read);
    if (method == HttpMethod::Get && declared) {
      fuzz::expect(*declared <= kObjectSizeLimit, "a declared length within the limit");
      fuzz::expect(body.size() >= *declared, "at least the declared bytes");
    }
  }
  return 0;
}
