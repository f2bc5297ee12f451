// DeleteRecord: what a generation delete writes into this computer's work
// folder while the destination's reclaim watermark may stand above the
// generations there, from just before the generation's manifest is deleted
// until the watermark is lowered. A later lease at the same destination
// reads it to finish the lowering a killed delete never made
// (backup/engine/delete_records.h).
//
// It holds nothing secret: the destination's id, the generation's id, the
// process that wrote it, and four counts. The committed counts stored when
// it was written tell a later reader whether the watermark has moved since;
// the observed ones are what the destination held without the generation.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "records/json_text.h"
#include "records/record.h"

namespace qm {

struct DeleteRecord {
  static constexpr std::uint32_t kFormatVersion = 1;

  std::uint32_t format_version = kFormatVersion;
  std::string destination_id;
  std::optional<std::string> generation_id;  // none for the legacy generation
  std::uint64_t owner_pid = 0;
  std::uint64_t owner_started = 0;  // clock ticks after boot (platform/process_identity.h)
  std::uint64_t stored_highest_committed = 0;
  std::uint64_t stored_live_committed = 0;
  std::uint64_t observed_highest = 0;
  std::uint64_t observed_count = 0;

  static constexpr auto kRecord = records::record<DeleteRecord>(
      "DeleteRecord", records::field("format_version", &DeleteRecord::format_version),
      records::field("destination_id", &DeleteRecord::destination_id),
      records::optional("generation_id", &DeleteRecord::generation_id),
      records::field("owner_pid", &DeleteRecord::owner_pid),
      records::field("owner_started", &DeleteRecord::owner_started),
      records::field("stored_highest_committed", &DeleteRecord::stored_highest_committed),
      records::field("stored_live_committed", &DeleteRecord::stored_live_committed),
      records::field("observed_highest", &DeleteRecord::observed_highest),
      records::field("observed_count", &DeleteRecord::observed_count));

  // One line: the members in order.
  std::string to_json() const;

  // One JSON object with every member but `generation_id` present (absent
  // or null: the legacy generation); other members are skipped. A missing
  // count (none may default: a guessed count could lower a watermark too
  // far), a repeated member, a wrong type or an array is refused with the
  // reader's message and its place. The version is not judged here.
  static std::expected<DeleteRecord, records::TextError> from_json(std::string_view bytes);

  friend bool operator==(const DeleteRecord&, const DeleteRecord&) = default;
};

}  // namespace qm
