// Reading declared records from file text (read_text), one record of each
// shape: plain, empty, with a word set, an optional and a tagged position,
// defaulted and lenient fields, every number kind, tagged values with
// several variants and with an empty one, nested records with a free map and
// any JSON value, and a list of records. Each text is read as every one of
// them, in its object or array form; a record read is written as text that
// reads again as the same type.
#include "fuzz/fuzz_support.h"
#include "records/json_text.h"
#include "records/record.h"
#include "testing/records/test_records.h"

namespace qm::fuzz::records_fuzz {

using namespace qm;
namespace rt = records::testing;

template <class T>
void read_as(std::string_view text) {
  auto value = records::read_text<T>(text);
  if (!value) {
    fuzz::expect(!value.error().message.empty(), "a refusal has a message");
    return;
  }
  const std::string written = records::to_text(*value);
  fuzz::expect(records::read_text<T>(written).has_value(),
               "a record read is written as text that reads again");
}

template <class... T>
void read_as_each(std::string_view text) {
  (read_as<T>(text), ...);
}

}  // namespace qm::fuzz::records_fuzz

int qm::fuzz::records_fuzz::one_input(const std::uint8_t* data, std::size_t size) {
  read_as_each<rt::DeleteTagRequest, rt::ListAllTagsRequest, rt::NewNode, rt::UpdateInstanceRequest,
               rt::RecordShutdownRequest, rt::GroupMembershipRequest, rt::Numbers,
               rt::SetItemMetaRequest, rt::FormFileDestination, rt::AppSettings, rt::BundleSettings,
               rt::Location, rt::Manifest, std::vector<rt::NewNode>>(fuzz::as_text(data, size));
  return 0;
}
