// The request records of the page-copy and template family, with their JSON
// field names in declaration order. The page copy answers a bare number;
// the template and page-property commands answer the page's `NodeRow`
// (svc-file/node_row_codec.h).
#pragma once

#include <optional>
#include <string>

#include "records/record.h"
#include "svc-file/node_row_codec.h"

namespace qm {

// The `req` of `copy_page_canvases`: the page whose canvases are copied and
// the page that receives the copies.
struct CopyPageCanvasesRequest {
  std::string source_page_id;
  std::string dest_page_id;
  static constexpr auto kRecord = records::record<CopyPageCanvasesRequest>(
      "CopyPageCanvasesRequest",
      records::field("source_page_id", &CopyPageCanvasesRequest::source_page_id),
      records::field("dest_page_id", &CopyPageCanvasesRequest::dest_page_id));
};

// The `req` of `set_node_settings`: the page and its settings text, stored
// as sent; none (absent or null) clears them.
struct SetNodeSettingsRequest {
  std::string node_id;
  std::optional<std::string> settings;
  static constexpr auto kRecord = records::record<SetNodeSettingsRequest>(
      "SetNodeSettingsRequest", records::field("node_id", &SetNodeSettingsRequest::node_id),
      records::optional("settings", &SetNodeSettingsRequest::settings));
};

// The `req` of `set_template_flag`: the page and whether it is a template.
struct SetTemplateFlagRequest {
  std::string node_id;
  bool is_template = false;
  static constexpr auto kRecord = records::record<SetTemplateFlagRequest>(
      "SetTemplateFlagRequest", records::field("node_id", &SetTemplateFlagRequest::node_id),
      records::field("is_template", &SetTemplateFlagRequest::is_template));
};

// The `req` of `make_template`: the page a template is made from.
struct MakeTemplateRequest {
  std::string source_page_id;
  static constexpr auto kRecord = records::record<MakeTemplateRequest>(
      "MakeTemplateRequest",
      records::field("source_page_id", &MakeTemplateRequest::source_page_id));
};

// The `req` of `new_from_template`: the page copied and the node the new
// page goes under.
struct NewFromTemplateRequest {
  std::string template_page_id;
  std::string parent_id;
  static constexpr auto kRecord = records::record<NewFromTemplateRequest>(
      "NewFromTemplateRequest",
      records::field("template_page_id", &NewFromTemplateRequest::template_page_id),
      records::field("parent_id", &NewFromTemplateRequest::parent_id));
};

}  // namespace qm
