// A command's `req` argument read from call text as the dispatcher reads it,
// and the text of an argument error: for the tests of request records.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "records/arguments.h"

namespace qm::testing {

// `req` of the call text `call` (e.g. R"({"req":{...}})") read as T for
// `command`; an error text for a call that does not parse or a refused `req`.
template <class T>
std::expected<T, std::string> take_req(std::string_view command, std::string_view call) {
  auto body = records::CallBody::parse(call);
  if (!body) return std::unexpected("unparsed: " + body.error().message);
  return records::extract_argument<T>(command, "req", *body);
}

// The whole error text of a refused `req` of `command` for `reason`.
inline std::string args_error(std::string_view command, std::string_view reason) {
  return "invalid args `req` for command `" + std::string(command) + "`: " + std::string(reason);
}

}  // namespace qm::testing
