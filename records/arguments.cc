/*
 * Builds a CallBody from JSON text or an nlohmann value and finds one argument in it for
 * extract_argument. Both builders finish in CallBody::json, so a lookup meets a key once per
 * object.
 */
#include "records/arguments.h"

#include <nlohmann/json.hpp>

namespace qm::records {

std::expected<CallBody, TextError> CallBody::parse(std::string_view text) {
  ParseOptions options;  // json() merges the repeated keys
  options.strings_on_heap = true;
  auto node = parse_json_text(text, options);
  if (!node) return std::unexpected(std::move(node.error()));
  return CallBody::json(std::move(*node));
}

std::expected<CallBody, std::string> CallBody::from_json(const nlohmann::ordered_json& arguments) {
  auto node = from_ordered_json(arguments);
  if (!node) return std::unexpected(std::move(node.error()));
  return CallBody::json(std::move(*node));
}

namespace detail {

// The pointer leads into body, which must outlive it. An explicit null is returned as a node and
// left to the codec.
std::expected<const JsonNode*, std::string> find_argument(std::string_view command,
                                                          std::string_view key,
                                                          const CallBody& body,
                                                          bool absent_is_none) {
  // Comes before the lookup, or an optional parameter would take a bytes body for a missing key
  // and read none.
  if (body.is_bytes()) return std::unexpected(bytes_payload(command, key));
  // Not an object, or no entry: the key is missing.
  const JsonNode* value = body.arguments().find(key);
  if (value == nullptr && !absent_is_none) {
    return std::unexpected(missing_required_key(command, key));
  }
  return value;
}

}  // namespace detail
}  // namespace qm::records
