// The request and reply records of the item metadata commands
// (`get_item_meta`, `set_item_meta`, `remove_item_meta`), with their JSON
// field names in declaration order. The value to write is the store's
// MetaValueDto (tags/tag_records.h), read by its "type" word. No field is
// trimmed or checked while it is read: the store checks kinds, ids and keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "records/record.h"
#include "tags/tag_records.h"

namespace qm {

// The `req` of `get_item_meta`.
struct GetItemMetaRequest {
  std::string source_kind;
  std::string source_id;
  static constexpr auto kRecord = records::record<GetItemMetaRequest>(
      "GetItemMetaRequest", records::field("source_kind", &GetItemMetaRequest::source_kind),
      records::field("source_id", &GetItemMetaRequest::source_id));
};

// The `req` of `set_item_meta`.
struct SetItemMetaRequest {
  std::string source_kind;
  std::string source_id;
  std::string key;
  MetaValueDto value;
  static constexpr auto kRecord = records::record<SetItemMetaRequest>(
      "SetItemMetaRequest", records::field("source_kind", &SetItemMetaRequest::source_kind),
      records::field("source_id", &SetItemMetaRequest::source_id),
      records::field("key", &SetItemMetaRequest::key),
      records::field("value", &SetItemMetaRequest::value));
};

// The `req` of `remove_item_meta`.
struct RemoveItemMetaRequest {
  std::string source_kind;
  std::string source_id;
  std::string key;
  static constexpr auto kRecord = records::record<RemoveItemMetaRequest>(
      "RemoveItemMetaRequest", records::field("source_kind", &RemoveItemMetaRequest::source_kind),
      records::field("source_id", &RemoveItemMetaRequest::source_id),
      records::field("key", &RemoveItemMetaRequest::key));
};

// One element of the `get_item_meta` reply: a stored row without its fold.
// A text or date-time has `value_text`; a number, date-time or position
// `value_num` (a position's latitude) and a position `value_num2` (its
// longitude).
struct ItemMetaDto {
  std::string key;
  std::optional<std::string> value_text;
  std::optional<double> value_num;
  std::optional<double> value_num2;
  std::string source;
  static constexpr auto kRecord =
      records::record<ItemMetaDto>("ItemMetaDto", records::field("key", &ItemMetaDto::key),
                                   records::optional("value_text", &ItemMetaDto::value_text),
                                   records::optional("value_num", &ItemMetaDto::value_num),
                                   records::optional("value_num2", &ItemMetaDto::value_num2),
                                   records::field("source", &ItemMetaDto::source));
};

// The `remove_item_meta` reply: the rows deleted (0 when the key was unset).
struct RemovedMetaDto {
  std::uint64_t removed = 0;
  static constexpr auto kRecord = records::record<RemovedMetaDto>(
      "RemovedMetaDto", records::field("removed", &RemovedMetaDto::removed));
};

}  // namespace qm
