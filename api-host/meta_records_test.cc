// The metadata requests as the program takes them from a call's `req` (the
// value read by its "type" word, every variant field required, numbers as
// floats only from JSON numbers), and the replies as written.
#include "api-host/meta_records.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "records/arguments.h"
#include "records/reply.h"
#include "testing/records/requests.h"

namespace qm {
namespace {

using testing::take_req;

std::expected<SetItemMetaRequest, std::string> take_set(std::string_view value) {
  return take_req<SetItemMetaRequest>(
      "set_item_meta", R"({"req":{"source_kind":"node","source_id":"n","key":"k","value":)" +
                           std::string(value) + "}}");
}

constexpr std::string_view kSetPrefix = "invalid args `req` for command `set_item_meta`: ";

TEST(MetaRecords, SetReadsEachValueKind) {
  const auto geo = take_set(R"({"type":"geo","lat":-33.5,"lon":151.25})");
  ASSERT_TRUE(geo) << geo.error();
  EXPECT_EQ(geo->source_kind, "node");
  EXPECT_EQ(geo->key, "k");
  EXPECT_EQ(std::get<MetaGeo>(geo->value).lat, -33.5);
  EXPECT_EQ(std::get<MetaGeo>(geo->value).lon, 151.25);
  // A whole number is read as a float.
  const auto three = take_set(R"({"type":"number","value":3})");
  ASSERT_TRUE(three) << three.error();
  EXPECT_EQ(std::get<MetaNumber>(three->value).value, 3.0);
  const auto when = take_set(R"({"type":"datetime","epoch_secs":1622541600.5,"iso8601":"x"})");
  ASSERT_TRUE(when) << when.error();
  EXPECT_EQ(std::get<MetaDatetime>(when->value).epoch_secs, 1622541600.5);
}

TEST(MetaRecords, SetRefusesAValueOutOfItsForm) {
  const struct {
    std::string_view value;
    std::string reason;
  } cases[] = {
      {R"({"type":"geo","lat":1})", "missing field `lon`"},
      {R"({"type":"datetime","iso8601":"x"})", "missing field `epoch_secs`"},
      {R"({"type":"colour","value":"red"})",
       "unknown variant `colour`, expected one of `text`, `number`, `datetime`, `geo`, `bool`"},
      {R"({"type":"number","value":"3"})", "invalid type: string \"3\", expected f64"},
      {R"("text")", "invalid type: string \"text\", expected internally tagged enum MetaValueDto"},
  };
  for (const auto& c : cases) {
    const auto req = take_set(c.value);
    ASSERT_FALSE(req) << c.value;
    EXPECT_EQ(req.error(), std::string(kSetPrefix) + c.reason) << c.value;
  }
}

TEST(MetaRecords, GetAndRemoveReadTheirFields) {
  const auto get = take_req<GetItemMetaRequest>(
      "get_item_meta", R"({"req":{"source_kind":"instance","source_id":"i"}})");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->source_id, "i");
  const auto remove = take_req<RemoveItemMetaRequest>(
      "remove_item_meta", R"({"req":{"source_kind":"node","source_id":"n"}})");
  EXPECT_EQ(remove.error(),
            "invalid args `req` for command `remove_item_meta`: missing field `key`");
}

TEST(MetaRecords, RepliesAreWrittenInFieldOrder) {
  EXPECT_EQ(records::write_reply(std::vector<ItemMetaDto>{
                {"geo", std::nullopt, -33.5, 151.25, "exif"},
                {"camera", "Examplecam Fieldbook 7", std::nullopt, std::nullopt, "user"}}),
            R"([{"key":"geo","value_text":null,"value_num":-33.5,"value_num2":151.25,)"
            R"("source":"exif"},{"key":"camera","value_text":"Examplecam Fieldbook 7",)"
            R"("value_num":null,"value_num2":null,"source":"user"}])");
  EXPECT_EQ(records::write_reply(RemovedMetaDto{0}), R"({"removed":0})");
}

}  // namespace
}  // namespace qm
