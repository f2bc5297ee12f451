// Taking a command's arguments from the JSON text of its call, as the window
// hands it over (CallBody::parse), then each argument by key into its
// parameter's type: records of several shapes under "req", a plain string, an
// optional string, a number and a list. Any text and any argument either
// read or give the command's failure text.
#include "records/arguments.h"

#include "fuzz/fuzz_support.h"
#include "testing/records/test_records.h"

namespace qm::fuzz::arguments_fuzz {

using namespace qm;
namespace rt = records::testing;

template <class T>
void take(std::string_view key, const records::CallBody& body) {
  auto value = records::extract_argument<T>("fuzzed_command", key, body);
  if (!value) fuzz::expect(value.error().starts_with("invalid args `"), "failures name the key");
}

}  // namespace qm::fuzz::arguments_fuzz

int qm::fuzz::arguments_fuzz::one_input(const std::uint8_t* data, std::size_t size) {
  auto body = records::CallBody::parse(fuzz::as_text(data, size));
  if (!body) return 0;
  take<rt::DeleteTagRequest>("req", *body);
  take<rt::NewNode>("req", *body);
  take<rt::UpdateInstanceRequest>("req", *body);
  take<rt::SetItemMetaRequest>("req", *body);
  take<rt::FormFileDestination>("req", *body);
  take<rt::Manifest>("req", *body);
  take<std::string>("root", *body);
  take<std::optional<std::string>>("name", *body);
  take<std::int64_t>("entryId", *body);
  take<std::vector<std::string>>("instanceIds", *body);
  take<records::JsonNode>("settings", *body);
  return 0;
}
