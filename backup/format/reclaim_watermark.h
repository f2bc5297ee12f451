// ReclaimWatermark: the clear object ".quillmark-backup-reclaim.json" holding
// the generation counters a destination's reclaim trusts: it never deletes
// unreferenced objects on the strength of a listing that does not account
// for every committed generation.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "records/json_text.h"
#include "records/record.h"

namespace qm {

struct ReclaimWatermark {
  // The version this build writes. Which versions a destination accepts is
  // its loader's rule, not the reader's: the reader takes any u32.
  static constexpr std::uint32_t kFormatVersion = 1;
  static constexpr std::string_view kObjectKey = ".quillmark-backup-reclaim.json";

  std::uint32_t format_version = kFormatVersion;
  std::uint64_t highest_reserved = 0;   // highest generation ordinal any run reserved
  std::uint64_t highest_committed = 0;  // highest ordinal whose manifest was committed
  std::uint64_t live_committed = 0;     // committed generations not since deleted

  static constexpr auto kRecord = records::record<ReclaimWatermark>(
      "ReclaimWatermark", records::field("format_version", &ReclaimWatermark::format_version),
      records::field("highest_reserved", &ReclaimWatermark::highest_reserved),
      records::field("highest_committed", &ReclaimWatermark::highest_committed),
      records::field("live_committed", &ReclaimWatermark::live_committed));

  // Six lines: "{", the four members in order indented by two spaces,
  // "}" with no line break after it.
  std::string to_json() const;

  // One JSON object with all four members; other members are skipped. A
  // missing member (a missing count would weaken the reclaim's guard, so
  // none defaults), a repeated one, a wrong type or an array is refused
  // with the reader's message and its place ("{} at line {} column {}").
  static std::expected<ReclaimWatermark, records::TextError> from_json(std::string_view bytes);

  friend bool operator==(const ReclaimWatermark&, const ReclaimWatermark&) = default;
};

}  // namespace qm
