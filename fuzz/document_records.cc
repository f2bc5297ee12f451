// Taking the sketch and rich-text commands' requests from the JSON text of a
// call, as the program does (CallBody::parse, then `req` by key). Any text
// either reads or gives the command's failure text; the documents and
// settings are taken as they are, never parsed.
#include "api-host/rich_text_records.h"
#include "api-host/sketch_records.h"
#include "fuzz/fuzz_support.h"
#include "records/arguments.h"

namespace qm::fuzz::document_records_fuzz {

using namespace qm;

template <class T>
std::optional<T> take(std::string_view command, const records::CallBody& body) {
  auto value = records::extract_argument<T>(command, "req", body);
  if (!value) {
    fuzz::expect(value.error().starts_with("invalid args `req` for command `"),
                 "failures name the key and the command");
    return std::nullopt;
  }
  return std::move(*value);
}

}  // namespace qm::fuzz::document_records_fuzz

int qm::fuzz::document_records_fuzz::one_input(const std::uint8_t* data, std::size_t size) {
  auto body = records::CallBody::parse(fuzz::as_text(data, size));
  if (!body) return 0;
  (void)take<CreateSketchInstanceRequest>("create_sketch_instance", *body);
  (void)take<GetSketchInstanceRequest>("get_sketch_instance", *body);
  (void)take<SetSketchInstanceDocRequest>("set_sketch_instance_doc", *body);
  (void)take<CreateRichTextInstanceRequest>("create_rich_text_instance", *body);
  (void)take<GetRichTextInstanceRequest>("get_rich_text_instance", *body);
  (void)take<SetRichTextInstanceDocRequest>("set_rich_text_instance_doc", *body);
  return 0;
}
