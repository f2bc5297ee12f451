// The request and reply records of the canvas family (placing, listing,
// moving, deleting, archiving and retrieving canvases on pages, and resolving
// a canvas link), with
// their JSON field names in declaration order. Numbers are signed 64-bit
// integers; `settings` travels as a string holding the JSON text, never as an
// embedded object. No field is trimmed or checked while it is read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "records/record.h"

namespace qm {

// Where a canvas sits on its page: the four fields every record that places
// a canvas takes, in this order, held as one member and read and written
// flat where that record's order puts them (`records::flat`).
struct CanvasPlacement {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  static constexpr auto kFields = records::group(
      records::field("x", &CanvasPlacement::x), records::field("y", &CanvasPlacement::y),
      records::field("width", &CanvasPlacement::width),
      records::field("height", &CanvasPlacement::height));
};

// Where a new canvas goes: its page, its place on it, its stacking order and
// its settings (JSON text, stored as given), as a creating request gives them:
// held as one member and read and written flat, its placement flat within.
struct PagePlacement {
  std::string page_id;
  CanvasPlacement placement{};
  std::int64_t z_index = 0;
  std::string settings;
  static constexpr auto kFields = records::group(
      records::field("page_id", &PagePlacement::page_id), records::flat(&PagePlacement::placement),
      records::field("z_index", &PagePlacement::z_index),
      records::field("settings", &PagePlacement::settings));
};

struct ListInstancesRequest {
  std::string page_id;
  static constexpr auto kRecord = records::record<ListInstancesRequest>(
      "ListInstancesRequest", records::field("page_id", &ListInstancesRequest::page_id));
};

struct CreateInstanceRequest {
  std::string page_id;
  std::string kind;
  std::string source_hash;
  CanvasPlacement placement{};
  std::int64_t z_index = 0;
  std::string settings;  // JSON text
  static constexpr auto kRecord = records::record<CreateInstanceRequest>(
      "CreateInstanceRequest", records::field("page_id", &CreateInstanceRequest::page_id),
      records::field("kind", &CreateInstanceRequest::kind),
      records::field("source_hash", &CreateInstanceRequest::source_hash),
      records::flat(&CreateInstanceRequest::placement),
      records::field("z_index", &CreateInstanceRequest::z_index),
      records::field("settings", &CreateInstanceRequest::settings));
};

// `z_minor` absent or null: the canvas keeps its place in its layer, or goes
// on top of a new one.
struct UpdateInstanceRequest {
  std::string id;
  CanvasPlacement placement{};
  std::int64_t z_index = 0;
  std::optional<std::int64_t> z_minor;
  std::string settings;  // JSON text
  static constexpr auto kRecord = records::record<UpdateInstanceRequest>(
      "UpdateInstanceRequest", records::field("id", &UpdateInstanceRequest::id),
      records::flat(&UpdateInstanceRequest::placement),
      records::field("z_index", &UpdateInstanceRequest::z_index),
      records::defaulted("z_minor", &UpdateInstanceRequest::z_minor),
      records::field("settings", &UpdateInstanceRequest::settings));
};

struct DeleteInstanceRequest {
  std::string id;
  static constexpr auto kRecord = records::record<DeleteInstanceRequest>(
      "DeleteInstanceRequest", records::field("id", &DeleteInstanceRequest::id));
};

// `note` absent or null: no note. `reason` is one of "superseded", "wrong",
// "irrelevant" and "other", which the command checks, not the reader.
struct ArchiveInstanceRequest {
  std::string id;
  std::string reason;
  std::optional<std::string> note;
  static constexpr auto kRecord = records::record<ArchiveInstanceRequest>(
      "ArchiveInstanceRequest", records::field("id", &ArchiveInstanceRequest::id),
      records::field("reason", &ArchiveInstanceRequest::reason),
      records::optional("note", &ArchiveInstanceRequest::note));
};

struct RetrieveInstanceRequest {
  std::string id;
  static constexpr auto kRecord = records::record<RetrieveInstanceRequest>(
      "RetrieveInstanceRequest", records::field("id", &RetrieveInstanceRequest::id));
};

struct ResolveCanvasRequest {
  std::string canvas_id;
  static constexpr auto kRecord = records::record<ResolveCanvasRequest>(
      "ResolveCanvasRequest", records::field("canvas_id", &ResolveCanvasRequest::canvas_id));
};

// A canvas as the front end receives it. `lifecycle` is "active" or
// "archived"; `lifecycle_reason` the reason word of an archived canvas and
// `lifecycle_note` its note, both null while active.
struct CanvasInstanceDto {
  std::string id;
  std::string page_id;
  std::string kind;
  std::string source_hash;
  CanvasPlacement placement{};
  std::int64_t z_index = 0;
  std::int64_t z_minor = 0;
  std::string settings;  // JSON text
  std::uint32_t schema_version = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::string> group_id;
  std::string lifecycle;
  std::optional<std::string> lifecycle_reason;
  std::optional<std::string> lifecycle_note;
  std::optional<std::int64_t> lifecycle_at;
  static constexpr auto kRecord = records::record<CanvasInstanceDto>(
      "CanvasInstanceDto", records::field("id", &CanvasInstanceDto::id),
      records::field("page_id", &CanvasInstanceDto::page_id),
      records::field("kind", &CanvasInstanceDto::kind),
      records::field("source_hash", &CanvasInstanceDto::source_hash),
      records::flat(&CanvasInstanceDto::placement),
      records::field("z_index", &CanvasInstanceDto::z_index),
      records::field("z_minor", &CanvasInstanceDto::z_minor),
      records::field("settings", &CanvasInstanceDto::settings),
      records::field("schema_version", &CanvasInstanceDto::schema_version),
      records::field("created_at", &CanvasInstanceDto::created_at),
      records::field("updated_at", &CanvasInstanceDto::updated_at),
      records::optional("group_id", &CanvasInstanceDto::group_id),
      records::field("lifecycle", &CanvasInstanceDto::lifecycle),
      records::optional("lifecycle_reason", &CanvasInstanceDto::lifecycle_reason),
      records::optional("lifecycle_note", &CanvasInstanceDto::lifecycle_note),
      records::optional("lifecycle_at", &CanvasInstanceDto::lifecycle_at));
};

// The page holding a canvas; null when no canvas has the id.
struct ResolveCanvasDto {
  std::optional<std::string> page_id;
  static constexpr auto kRecord = records::record<ResolveCanvasDto>(
      "ResolveCanvasDto", records::optional("page_id", &ResolveCanvasDto::page_id));
};

}  // namespace qm
