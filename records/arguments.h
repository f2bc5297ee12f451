// Taking a command's arguments from the body of its call.
//
// The front end calls a command with one JSON object of top-level arguments
// (camel-case keys: `req`, `entryId`, `destinationPath` ...). Each argument
// is taken by key and read into its parameter's type by the rules of
// record.h:
//
//   auto req = records::extract_argument<DeleteTagRequest>("delete_tag", "req", body);
//   if (!req) return records::write_failure(req.error());
//
// A failure is the text the command answers without running its handler:
// "invalid args `{key}` for command `{command}`: {reason}". A missing key
// gives the reason "command {command} missing required key {key}" (for an
// std::optional parameter, a missing key is none instead, like null); a body
// of raw bytes gives "command {command} expected a value for key {key} but
// the IPC call used a bytes payload"; a value that does not read gives the
// reader's message (without position).
//
// Shell arguments (the managed state objects) are not taken here.
#pragma once

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "records/json_node.h"
#include "records/json_text.h"
#include "records/record.h"

namespace qm::records {

// The body of a call: a JSON value, or raw bytes (never sent by our front
// end, but a call can carry them).
class CallBody {
 public:
  // A parsed value. A key repeated in one of its objects counts once, with
  // its last value, however the value was built.
  static CallBody json(JsonNode arguments) {
    arguments.merge_repeated_keys();
    return CallBody(std::move(arguments), false);
  }
  static CallBody bytes() { return CallBody(JsonNode(), true); }

  // Parses the call's JSON text. A key written twice in one object counts
  // once, with its last value; nesting is bounded (json_text.h). Every
  // string gets a buffer of its own, so that no move leaves a copy behind
  // the wipe.
  static std::expected<CallBody, TextError> parse(std::string_view text);
  // From an nlohmann value; nesting deeper than kMaxDepth is refused.
  static std::expected<CallBody, std::string> from_json(const nlohmann::ordered_json& arguments);

  // A call's arguments may hold a passphrase, a recovery code or an access
  // key: every string is overwritten with zeros when the body is released.
  ~CallBody() { arguments_.wipe_strings(); }
  CallBody(CallBody&&) noexcept = default;
  CallBody& operator=(CallBody&& other) noexcept {
    arguments_.wipe_strings();
    arguments_ = std::move(other.arguments_);
    is_bytes_ = other.is_bytes_;
    return *this;
  }
  CallBody(const CallBody&) = delete;
  CallBody& operator=(const CallBody&) = delete;

  bool is_bytes() const { return is_bytes_; }
  const JsonNode& arguments() const { return arguments_; }

 private:
  CallBody(JsonNode arguments, bool is_bytes)
      : arguments_(std::move(arguments)), is_bytes_(is_bytes) {}
  JsonNode arguments_;
  bool is_bytes_;
};

namespace detail {

// The value under `key`, nullptr when it is absent and `absent_is_none`;
// otherwise the reason of the failure.
std::expected<const JsonNode*, std::string> find_argument(std::string_view command,
                                                          std::string_view key,
                                                          const CallBody& body,
                                                          bool absent_is_none);

}  // namespace detail

template <Readable T>
std::expected<T, std::string> extract_argument(std::string_view command, std::string_view key,
                                               const CallBody& body) {
  auto found = detail::find_argument(command, key, body, kIsOptional<T>);
  if (!found) return std::unexpected(invalid_args(key, command, found.error()));
  T out{};
  if (*found == nullptr) return out;  // an absent optional: none
  Reader reader;
  if (!Codec<T>::read(reader, **found, out)) {
    return std::unexpected(invalid_args(key, command, reader.take_error().reason));
  }
  return out;
}

}  // namespace qm::records
