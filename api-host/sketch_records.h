// The request and reply records of the sketch family (placing a sketch
// canvas, reading and saving the stroke document of a sketch or a picture),
// with their JSON field names in declaration order; every field is required.
// Numbers are signed 64-bit integers; `settings` and `data` travel as
// strings holding the JSON text, never as embedded objects, and are neither
// trimmed nor checked while read.
#pragma once

#include <cstdint>
#include <string>

#include "api-host/instance_records.h"
#include "records/record.h"
#include "svc-file/satellite_doc.h"

namespace qm {

struct CreateSketchInstanceRequest {
  PagePlacement at;
  static constexpr auto kRecord = records::record<CreateSketchInstanceRequest>(
      "CreateSketchInstanceRequest", records::flat(&CreateSketchInstanceRequest::at));
};

struct GetSketchInstanceRequest {
  std::string instance_id;
  static constexpr auto kRecord = records::record<GetSketchInstanceRequest>(
      "GetSketchInstanceRequest",
      records::field("instance_id", &GetSketchInstanceRequest::instance_id));
};

struct SetSketchInstanceDocRequest {
  std::string instance_id;
  std::string data;  // the whole stroke document, JSON text
  static constexpr auto kRecord = records::record<SetSketchInstanceDocRequest>(
      "SetSketchInstanceDocRequest",
      records::field("instance_id", &SetSketchInstanceDocRequest::instance_id),
      records::field("data", &SetSketchInstanceDocRequest::data));
};

// A canvas's document as the front end receives it: `data`, the stored text
// as a JSON string, and `schema_version` (svc-file/satellite_doc.h). The
// reply of both document reads, sketch and rich text.
using InstanceDocDto = SatelliteDoc;

}  // namespace qm
