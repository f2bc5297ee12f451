// The values of the tag and metadata store: a tag (TagRecord) and the
// checked form of a name (ValidatedName), an alias (TagAliasRecord), what a
// merge moved (MergeCounts), an item a tag or metadata names (TaggableItem),
// a tag with its number of applications (TagWithCount), what a purge deleted
// (PurgeCounts), the kinds of metadata values (MetaKind), a value to write
// (MetaValueDto) and a metadata row as read back (ItemMetaRecord).
//
// TagRecord and MetaValueDto carry their record tables: the tag is a reply
// of the tag commands and the value arrives in the metadata requests.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "records/record.h"

namespace qm {

// One `tags` row, fields in the order of `tag_store::tag_columns`.
struct TagRecord {
  std::string id;
  std::string name;         // as typed, trimmed
  std::string name_folded;  // tag_store::fold_text of the name; unique
  std::optional<std::string> color;
  std::optional<std::string> description;

  friend bool operator==(const TagRecord&, const TagRecord&) = default;

  static constexpr auto kRecord = records::record<TagRecord>(
      "TagRecord", records::field("id", &TagRecord::id), records::field("name", &TagRecord::name),
      records::field("name_folded", &TagRecord::name_folded),
      records::optional("color", &TagRecord::color),
      records::optional("description", &TagRecord::description));
};

// A tag name or alias that passed the name check: the trimmed text and its fold.
struct ValidatedName {
  std::string name;
  std::string folded;

  friend bool operator==(const ValidatedName&, const ValidatedName&) = default;
};

// One alias of a tag.
struct TagAliasRecord {
  std::string alias_name;
  std::string alias_folded;

  friend bool operator==(const TagAliasRecord&, const TagAliasRecord&) = default;
};

// The rows one merge changed, each the count of one of its statements.
struct MergeCounts {
  std::uint64_t applications_repointed = 0;
  std::uint64_t duplicate_applications_dropped = 0;
  std::uint64_t aliases_repointed = 0;
  std::uint64_t redundant_aliases_dropped = 0;

  friend bool operator==(const MergeCounts&, const MergeCounts&) = default;
};

// An item tags and metadata name: a taggable kind word and the item's id,
// both kept exactly as given.
struct TaggableItem {
  std::string source_kind;
  std::string source_id;

  friend bool operator==(const TaggableItem&, const TaggableItem&) = default;
};

struct TagWithCount {
  TagRecord tag;
  std::int64_t count = 0;  // its applications; 0 for a tag applied nowhere

  friend bool operator==(const TagWithCount&, const TagWithCount&) = default;
};

// The rows a purge deleted.
struct PurgeCounts {
  std::uint64_t item_tags = 0;
  std::uint64_t item_meta = 0;

  friend bool operator==(const PurgeCounts&, const PurgeCounts&) = default;
};

// The kind of a metadata value, and the one kind each key accepts. Its words
// (word_of, platform/enum_words.h) are those of the error texts and of
// MetaValueDto's "type".
enum class MetaKind : std::uint8_t { text, number, datetime, geo, boolean };
constexpr std::array<std::string_view, 5> enum_words(MetaKind) {
  return {"text", "number", "datetime", "geo", "bool"};
}

struct MetaText {
  std::string value;
  static constexpr auto kRecord =
      records::record<MetaText>("Text", records::field("value", &MetaText::value));
};
struct MetaNumber {
  double value = 0;
  static constexpr auto kRecord =
      records::record<MetaNumber>("Number", records::field("value", &MetaNumber::value));
};
// A point in time: the seconds searches and sorts use, and the text shown.
struct MetaDatetime {
  double epoch_secs = 0;
  std::string iso8601;
  static constexpr auto kRecord = records::record<MetaDatetime>(
      "Datetime", records::field("epoch_secs", &MetaDatetime::epoch_secs),
      records::field("iso8601", &MetaDatetime::iso8601));
};
// Degrees of latitude and longitude.
struct MetaGeo {
  double lat = 0;
  double lon = 0;
  static constexpr auto kRecord = records::record<MetaGeo>(
      "Geo", records::field("lat", &MetaGeo::lat), records::field("lon", &MetaGeo::lon));
};
struct MetaBool {
  bool value = false;
  static constexpr auto kRecord =
      records::record<MetaBool>("Bool", records::field("value", &MetaBool::value));
};

// A metadata value to write; its alternatives in the order of MetaKind.
struct MetaValueDto : std::variant<MetaText, MetaNumber, MetaDatetime, MetaGeo, MetaBool> {
  using variant::variant;
  static constexpr auto kTagged = records::tagged<MetaValueDto>(
      "MetaValueDto", "type", {"text", "number", "datetime", "geo", "bool"});

  MetaKind kind() const { return static_cast<MetaKind>(index()); }
};

// One `item_meta` row as read back, columns as stored.
struct ItemMetaRecord {
  std::string key;  // folded
  std::optional<std::string> value_text;
  std::optional<std::string> value_folded;
  std::optional<double> value_num;
  std::optional<double> value_num2;
  std::string source;

  friend bool operator==(const ItemMetaRecord&, const ItemMetaRecord&) = default;
};

}  // namespace qm
