// The paired host's list body: any bytes read as the prefix of a listing.
// A prefix that reads is read again from the body the client writes for it.
#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.h"
#include "host/host_routes.h"

int qm::fuzz::host_list_body_fuzz::one_input(const std::uint8_t* data, std::size_t size) {
  using namespace qm;
  const auto prefix = host_routes::read_list_body(fuzz::as_text(data, size));
  if (!prefix) return 0;
  const std::string body = nlohmann::json{{"prefix", *prefix}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  const auto again = host_routes::read_list_body(body);
  fuzz::expect(again.has_value(), "the client's body for a prefix reads");
  return 0;
}
