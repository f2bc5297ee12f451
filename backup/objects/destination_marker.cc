/*
 * Turns a destination id into marker JSON and back. Writing checks the id's encoding first;
 * reading goes through `read`, which judges syntax and version, and `parse` builds on it to demand
 * an id that is not blank.
 */
#include "backup/objects/destination_marker.h"

#include "backup/objects/errors/destination.h"
#include "platform/text.h"
#include "records/json_text.h"

namespace qm {

SvcResult<std::string> DestinationMarker::to_json(std::string_view destination_id) {
  using svc_error::DestinationMarkerMalformed;
  // The writer would put U+FFFD in place of ill-formed bytes, and the
  // marker would name another destination than the one meant.
  if (!is_valid_utf8(destination_id)) {
    return std::unexpected(DestinationMarkerMalformed{"invalid UTF-8 in field `destination_id`"});
  }
  const DestinationMarker marker{kFormatVersion, std::string(destination_id)};
  return records::to_text(marker, records::Layout::pretty);
}

SvcResult<DestinationMarker> DestinationMarker::read(std::string_view bytes) {
  using svc_error::DestinationMarkerMalformed;
  auto marker = records::read_text<DestinationMarker>(bytes);
  if (!marker) return std::unexpected(DestinationMarkerMalformed{marker.error().to_string()});
  // Only newer formats are refused: 0 and 1 pass, 2 does not.
  if (marker->format_version > kFormatVersion) {
    return std::unexpected(DestinationMarkerMalformed{
        svc_error::concat("marker format_version ", marker->format_version,
                          " is newer than this build supports (", kFormatVersion, ")")});
  }
  return std::move(*marker);
}

SvcResult<std::string> DestinationMarker::parse(std::string_view bytes) {
  using svc_error::DestinationMarkerMalformed;
  auto marker = read(bytes);
  if (!marker) return std::unexpected(std::move(marker.error()));
  // The trimmed text serves this test alone; " x " passes and is returned with its spaces, while
  // an id of spaces or a tab is refused.
  if (trim_unicode_white_space(marker->destination_id).empty()) {
    return std::unexpected(DestinationMarkerMalformed{"the marker carries no destination id"});
  }
  return std::move(marker->destination_id);
}

}  // namespace qm
