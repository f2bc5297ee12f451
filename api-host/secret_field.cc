/*
 * Names a JSON value's type for refusal messages without reading its content: 5 and -5 both give
 * "integer", null gives "unit value".
 */
#include "api-host/secret_field.h"

namespace qm::secret_field {

std::string_view type_of(const records::JsonNode& value) {
  using records::JsonType;
  switch (value.type()) {
    case JsonType::null:
      return "unit value";
    case JsonType::boolean:
      return "boolean";
    case JsonType::unsigned_integer:
    case JsonType::negative_integer:
      return "integer";
    case JsonType::floating:
      return "floating point";
    case JsonType::string:
      return "string";
    case JsonType::array:
      return "sequence";
    case JsonType::object:
      return "map";
  }
  // Reached only by a type outside the cases above.
  return "value";
}

}  // namespace qm::secret_field
