#include "svc-localdb/localdb_error.h"

#include "platform/enum_words.h"
#include "svc-file/sqlite.h"

namespace qm {
namespace localdb_error_detail {

using namespace localdb_error;

std::string text_of(const Sqlite& e) { return "localdb sqlite error: " + e.text; }
std::string text_of(const InvalidInput& e) { return "invalid dataset input: " + e.sentence; }
std::string text_of(const InstanceNotFound& e) { return "instance not found: " + e.instance_id; }
std::string text_of(const NotTabular& e) {
  return "instance " + e.instance_id + " is kind '" + e.kind +
         "', not a tabular (database/spreadsheet) kind";
}
std::string text_of(const NotEditable& e) {
  return "instance " + e.instance_id + " is kind '" + e.kind + "', not an editable 'spreadsheet'";
}
std::string text_of(const NotFound& e) {
  return std::string(word_of(e.what)) + " not found: " + e.id;
}
std::string text_of(const DatasetExists& e) {
  return "a dataset already exists for instance " + e.instance_id;
}

}  // namespace localdb_error_detail

std::string LocaldbError::display() const {
  return std::visit([](const auto& e) { return localdb_error_detail::text_of(e); }, value_);
}

LocaldbError localdb_error::sqlite_failure(const sqlite::Error& e) { return Sqlite{e.message}; }

}  // namespace qm
