// The JSON forms of the two list columns. Written by the record writer
// (compact, standard escapes, UTF-8 as it stands); read strictly with every
// repeated key kept, so that an attachment naming a key twice is seen and the
// column read as empty, like any other value that is not the expected array.
#include "calendar/calendar_store.h"
#include "records/json_text.h"

namespace qm::calendar_store {
namespace calendar_store_json_detail {

// The list read from the column, or an empty one when it cannot be read.
template <class T>
std::vector<T> read_list(const std::optional<std::string>& column) {
  if (!column) return {};
  auto list = records::read_text<std::vector<T>>(*column);
  return list ? std::move(*list) : std::vector<T>{};
}

template <class T>
std::optional<std::string> list_json(std::span<const T> list) {
  if (list.empty()) return std::nullopt;
  std::string out;
  records::JsonWriter writer(out);
  writer.begin_array();
  for (const T& item : list) records::write(writer, item);
  writer.end_array();
  return out;
}

}  // namespace calendar_store_json_detail

std::optional<std::string> categories_json(std::span<const std::string> categories) {
  using namespace calendar_store_json_detail;
  return list_json(categories);
}

std::optional<std::string> attachments_json(std::span<const AttachmentMeta> attachments) {
  using namespace calendar_store_json_detail;
  return list_json(attachments);
}

std::vector<std::string> read_categories(const std::optional<std::string>& column) {
  using namespace calendar_store_json_detail;
  return read_list<std::string>(column);
}

std::vector<AttachmentMeta> read_attachments(const std::optional<std::string>& column) {
  using namespace calendar_store_json_detail;
  return read_list<AttachmentMeta>(column);
}

}  // namespace qm::calendar_store
