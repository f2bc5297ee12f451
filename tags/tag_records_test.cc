// The JSON forms of the tag and the metadata value: the reply of the tag
// commands and the value of the metadata requests.
#include "tags/tag_records.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qm {
namespace {

// Malformed JSON makes the parse throw; well-formed JSON that the reader refuses throws here, with
// the offending text in the message.
MetaValueDto read_value(std::string_view text) {
  auto value = records::read<MetaValueDto>(nlohmann::ordered_json::parse(text));
  if (!value) throw std::runtime_error("unreadable value: " + std::string(text));
  return *value;
}

TEST(MetaValueDto, ReadsEachKindByItsTypeWord) {
  // The number row puts "type" after the value, so the reader must find the type word wherever it
  // stands in the object.
  const struct {
    const char* json;
    MetaKind kind;
  } cases[] = {
      {R"({"type": "text", "value": "Paris"})", MetaKind::text},
      {R"({"value": 4.5, "type": "number"})", MetaKind::number},
      {R"({"type": "datetime", "epoch_secs": 1700000000, "iso8601": "2023-11-14"})",
       MetaKind::datetime},
      {R"({"type": "geo", "lat": 48.85, "lon": 2.35})", MetaKind::geo},
      {R"({"type": "bool", "value": true})", MetaKind::boolean},
  };
  // kind() is the index of the variant's alternative, so this holds the type words, the
  // alternatives and MetaKind to one order.
  for (const auto& c : cases) EXPECT_EQ(read_value(c.json).kind(), c.kind) << c.json;
  const MetaValueDto geo = read_value(R"({"type": "geo", "lat": 48.85, "lon": 2.35})");
  EXPECT_EQ(std::get<MetaGeo>(geo).lat, 48.85);
  EXPECT_EQ(std::get<MetaGeo>(geo).lon, 2.35);
  EXPECT_FALSE(records::read<MetaValueDto>(nlohmann::ordered_json::parse(R"({"type": "page"})")));
}

TEST(TagRecord, IsWrittenWithItsFiveFieldsInOrder) {
  const TagRecord tag{"0190", "Café", "cafe", std::nullopt, "hot"};
  // The empty color is written as null rather than left out, so the reply keeps its five keys.
  EXPECT_EQ(records::to_text(tag),
            R"({"id":"0190","name":"Café","name_folded":"cafe","color":null,"description":"hot"})");
}

}  // namespace
}  // namespace qm
