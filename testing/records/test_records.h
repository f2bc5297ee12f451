// Records shaped like the application's own, declared for the tests of the
// records engine only: a one-field request, a node with a word set and a
// tagged position, optional fields, defaulted fields, a tagged value with
// several variants, the lenient settings fields, and a file record with a
// free map.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "records/record.h"

namespace qm::records::testing {

struct DeleteTagRequest {
  std::string tag_id;
  static constexpr auto kRecord =
      record<DeleteTagRequest>("DeleteTagRequest", field("tag_id", &DeleteTagRequest::tag_id));
};

struct ListAllTagsRequest {
  static constexpr auto kRecord = record<ListAllTagsRequest>("ListAllTagsRequest");
};

enum class NodeKind { notebook, group, page };
constexpr std::array<std::string_view, 3> record_words(NodeKind) {
  return {"notebook", "group", "page"};
}

struct Append {
  static constexpr auto kRecord = record<Append>("Append");
};
struct Prepend {
  static constexpr auto kRecord = record<Prepend>("Prepend");
};
struct After {
  std::string sibling_id;
  static constexpr auto kRecord = record<After>("After", field("sibling_id", &After::sibling_id));
};
struct Before {
  std::string sibling_id;
  static constexpr auto kRecord =
      record<Before>("Before", field("sibling_id", &Before::sibling_id));
};

struct NodePosition : std::variant<Append, Prepend, After, Before> {
  using variant::variant;
  static constexpr auto kTagged =
      tagged<NodePosition>("NodePosition", "type", {"append", "prepend", "after", "before"});
};

struct NewNode {
  NodeKind kind{};
  std::optional<std::string> parent_id;
  std::string name;
  NodePosition position;
  static constexpr auto kRecord = record<NewNode>(
      "NewNode", field("kind", &NewNode::kind), optional("parent_id", &NewNode::parent_id),
      field("name", &NewNode::name), field("position", &NewNode::position));
};

// An optional field between two required ones.
struct ListDatasetRequest {
  std::string instance_id;
  std::optional<std::string> sort_col_key;
  bool descending = false;
  static constexpr auto kRecord = record<ListDatasetRequest>(
      "ListDatasetRequest", field("instance_id", &ListDatasetRequest::instance_id),
      optional("sort_col_key", &ListDatasetRequest::sort_col_key),
      field("descending", &ListDatasetRequest::descending));
};

struct UpdateInstanceRequest {
  std::string id;
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t z_index = 0;
  std::optional<std::int64_t> z_minor;
  std::string settings;  // JSON text
  static constexpr auto kRecord = record<UpdateInstanceRequest>(
      "UpdateInstanceRequest", field("id", &UpdateInstanceRequest::id),
      field("x", &UpdateInstanceRequest::x), field("y", &UpdateInstanceRequest::y),
      field("width", &UpdateInstanceRequest::width),
      field("height", &UpdateInstanceRequest::height),
      field("z_index", &UpdateInstanceRequest::z_index),
      defaulted("z_minor", &UpdateInstanceRequest::z_minor),
      field("settings", &UpdateInstanceRequest::settings));
};

struct CreateRichTextInstanceRequest {
  std::string page_id;
  bool page_opening = false;
  static constexpr auto kRecord = record<CreateRichTextInstanceRequest>(
      "CreateRichTextInstanceRequest", field("page_id", &CreateRichTextInstanceRequest::page_id),
      defaulted("page_opening", &CreateRichTextInstanceRequest::page_opening));
};

struct RecordShutdownRequest {
  bool flush_ok = false;
  std::uint32_t failed_stores = 0;
  bool timed_out = false;
  static constexpr auto kRecord = record<RecordShutdownRequest>(
      "RecordShutdownRequest", field("flush_ok", &RecordShutdownRequest::flush_ok),
      field("failed_stores", &RecordShutdownRequest::failed_stores),
      field("timed_out", &RecordShutdownRequest::timed_out));
};

struct GroupMembershipRequest {
  std::string group_id;
  std::vector<std::string> instance_ids;
  static constexpr auto kRecord = record<GroupMembershipRequest>(
      "GroupMembershipRequest", field("group_id", &GroupMembershipRequest::group_id),
      field("instance_ids", &GroupMembershipRequest::instance_ids));
};

// Every integer kind and the float, for the range and type messages.
struct Numbers {
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  double f64 = 0;
  static constexpr auto kRecord =
      record<Numbers>("Numbers", defaulted("u8", &Numbers::u8), defaulted("u16", &Numbers::u16),
                      defaulted("u32", &Numbers::u32), defaulted("u64", &Numbers::u64),
                      defaulted("i32", &Numbers::i32), defaulted("i64", &Numbers::i64),
                      defaulted("f64", &Numbers::f64));
};

struct MetaText {
  std::string value;
  static constexpr auto kRecord = record<MetaText>("Text", field("value", &MetaText::value));
};
struct MetaNumber {
  double value = 0;
  static constexpr auto kRecord = record<MetaNumber>("Number", field("value", &MetaNumber::value));
};
struct MetaDatetime {
  double epoch_secs = 0;
  std::string iso8601;
  static constexpr auto kRecord =
      record<MetaDatetime>("Datetime", field("epoch_secs", &MetaDatetime::epoch_secs),
                           field("iso8601", &MetaDatetime::iso8601));
};
struct MetaGeo {
  double lat = 0;
  double lon = 0;
  static constexpr auto kRecord =
      record<MetaGeo>("Geo", field("lat", &MetaGeo::lat), field("lon", &MetaGeo::lon));
};
struct MetaBool {
  bool value = false;
  static constexpr auto kRecord = record<MetaBool>("Bool", field("value", &MetaBool::value));
};

struct MetaValueDto : std::variant<MetaText, MetaNumber, MetaDatetime, MetaGeo, MetaBool> {
  using variant::variant;
  static constexpr auto kTagged =
      tagged<MetaValueDto>("MetaValueDto", "type", {"text", "number", "datetime", "geo", "bool"});
};

struct SetItemMetaRequest {
  std::string key;
  MetaValueDto value;
  static constexpr auto kRecord =
      record<SetItemMetaRequest>("SetItemMetaRequest", field("key", &SetItemMetaRequest::key),
                                 field("value", &SetItemMetaRequest::value));
};

struct BundleFolder {
  static constexpr auto kRecord = record<BundleFolder>("Bundle");
};
struct ExternalFolder {
  std::string folder;
  static constexpr auto kRecord =
      record<ExternalFolder>("External", field("folder", &ExternalFolder::folder));
};
struct FormFileDestination : std::variant<BundleFolder, ExternalFolder> {
  using variant::variant;
  static constexpr auto kTagged =
      tagged<FormFileDestination>("FormFileDestination", "kind", {"bundle", "external"});
};

struct AppSettings {
  std::string palette = "calibracer";
  std::string font_sans = "inter";
  std::string font_serif = "literata";
  std::string font_mono = "jetbrains-mono";
  std::string corner_style = "rounded";
  std::string search_mode_default = "plain";
  std::string notice_duration = "normal";
  std::string canvas_selection_frame = "default";
  static constexpr auto kRecord =
      record<AppSettings>("AppSettings", lenient("palette", &AppSettings::palette),
                          lenient("font_sans", &AppSettings::font_sans),
                          lenient("font_serif", &AppSettings::font_serif),
                          lenient("font_mono", &AppSettings::font_mono),
                          lenient("corner_style", &AppSettings::corner_style),
                          lenient("search_mode_default", &AppSettings::search_mode_default),
                          lenient("notice_duration", &AppSettings::notice_duration),
                          lenient("canvas_selection_frame", &AppSettings::canvas_selection_frame));
};

enum class LinkHighlightMode { persistent, hover };
constexpr std::array<std::string_view, 2> record_words(LinkHighlightMode) {
  return {"persistent", "hover"};
}

struct BundleSettings {
  LinkHighlightMode link_highlight_mode = LinkHighlightMode::persistent;
  static constexpr auto kRecord = record<BundleSettings>(
      "BundleSettings", lenient("link_highlight_mode", &BundleSettings::link_highlight_mode));
};

enum class Addressing { virtual_hosted, path };
constexpr std::array<std::string_view, 2> record_words(Addressing) {
  return {"virtual-hosted", "path"};
}

struct Location {
  std::string bucket;
  Addressing addressing{};
  static constexpr auto kRecord = record<Location>("Location", field("bucket", &Location::bucket),
                                                   field("addressing", &Location::addressing));
};

// A file record: nested records, a free map, any JSON value.
struct ManifestEntry {
  std::string path;
  std::uint64_t size = 0;
  static constexpr auto kRecord = record<ManifestEntry>(
      "ManifestEntry", field("path", &ManifestEntry::path), field("size", &ManifestEntry::size));
};

struct Freshness {
  std::map<std::string, std::int64_t> expected_row_counts;
  std::int64_t max_updated_at = 0;
  static constexpr auto kRecord =
      record<Freshness>("Freshness", field("expected_row_counts", &Freshness::expected_row_counts),
                        field("max_updated_at", &Freshness::max_updated_at));
};

struct Manifest {
  std::uint32_t format_version = 0;
  std::optional<std::string> notebook_title;
  std::vector<ManifestEntry> entries;
  Freshness freshness;
  std::optional<nlohmann::ordered_json> encryption;
  OrderedMap<std::string> labels;
  static constexpr auto kRecord = record<Manifest>(
      "Manifest", field("format_version", &Manifest::format_version),
      optional("notebook_title", &Manifest::notebook_title), field("entries", &Manifest::entries),
      field("freshness", &Manifest::freshness), optional("encryption", &Manifest::encryption),
      defaulted("labels", &Manifest::labels));
};

}  // namespace qm::records::testing
