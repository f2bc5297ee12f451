// DestinationMarker: the small clear object ".quillmark-backup-destination.json"
// that gives every backup destination its identity. It is written once, when
// a destination is first used, and read at every later opening.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "records/record.h"

namespace qm {

struct DestinationMarker {
  // The version this build writes; it reads 0 and 1.
  static constexpr std::uint32_t kFormatVersion = 1;
  static constexpr std::string_view kObjectKey = ".quillmark-backup-destination.json";

  std::uint32_t format_version = kFormatVersion;
  std::string destination_id;

  static constexpr auto kRecord = records::record<DestinationMarker>(
      "DestinationMarker", records::field("format_version", &DestinationMarker::format_version),
      records::field("destination_id", &DestinationMarker::destination_id));

  // The marker of `destination_id`: the object pretty-printed (two-space
  // indent, no final line break) with format_version 1. The id is not
  // judged; an id that is not UTF-8, which JSON cannot carry unchanged, is
  // refused with `DestinationMarkerMalformed`.
  static SvcResult<std::string> to_json(std::string_view destination_id);

  // The marker in stored bytes, read strictly: one JSON object (or the
  // array of the two values in order) with white space around it only; a
  // repeated field, a missing one or a wrong type is refused with the
  // reader's message and its place (" at line {} column {}"), then a
  // version above 1. Every refusal is `DestinationMarkerMalformed`. The id
  // is not judged: each reader has its rule for that.
  static SvcResult<DestinationMarker> read(std::string_view bytes);

  // The destination id of stored marker bytes, exactly as stored (white
  // space around it kept). One JSON object (or the array of the two values
  // in order) with white space around it only; a repeated field, a missing
  // one or a wrong type is refused with the reader's message and its place
  // (" at line {} column {}"); then a version above 1 and an id of white
  // space only are refused. Every refusal is `DestinationMarkerMalformed`.
  static SvcResult<std::string> parse(std::string_view bytes);

  friend bool operator==(const DestinationMarker&, const DestinationMarker&) = default;
};

}  // namespace qm
