// The request records of the page-copy and template family, with their JSON
// field names in declaration order. The page copy answers a bare number.
#pragma once

#include <string>

#include "records/record.h"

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

}  // namespace qm
