// The request records of the rich-text family (placing a rich-text canvas,
// reading and saving its document), with their JSON field names in
// declaration order; every field is required but `page_opening`, which an
// absent key makes false (a null is refused as a wrong type). Numbers are
// signed 64-bit integers; `settings` and `data` travel as strings holding
// the JSON text and are neither trimmed nor checked while read. The
// document reply is `InstanceDocDto` (api-host/sketch_records.h).
#pragma once

#include <cstdint>
#include <string>

#include "api-host/instance_records.h"
#include "records/record.h"

namespace qm {

struct CreateRichTextInstanceRequest {
  PagePlacement at;
  // The canvas opens its page: its seed follows the notebook's heading setting.
  bool page_opening = false;
  static constexpr auto kRecord = records::record<CreateRichTextInstanceRequest>(
      "CreateRichTextInstanceRequest", records::flat(&CreateRichTextInstanceRequest::at),
      records::defaulted("page_opening", &CreateRichTextInstanceRequest::page_opening));
};

struct GetRichTextInstanceRequest {
  std::string instance_id;
  static constexpr auto kRecord = records::record<GetRichTextInstanceRequest>(
      "GetRichTextInstanceRequest",
      records::field("instance_id", &GetRichTextInstanceRequest::instance_id));
};

struct SetRichTextInstanceDocRequest {
  std::string instance_id;
  std::string data;  // the whole document, JSON text
  static constexpr auto kRecord = records::record<SetRichTextInstanceDocRequest>(
      "SetRichTextInstanceDocRequest",
      records::field("instance_id", &SetRichTextInstanceDocRequest::instance_id),
      records::field("data", &SetRichTextInstanceDocRequest::data));
};

}  // namespace qm
