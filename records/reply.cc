#include "records/reply.h"

namespace qm::records {

std::string write_failure(std::string_view message) {
  std::string out;
  append_json_string(out, message);
  return out;
}

}  // namespace qm::records
