// One event component turned into a `NewCalendarEvent`. Its properties are
// taken one at a time as the file gives them and kept only as far as the
// record needs them: the first occurrence of each single property read, and
// the CATEGORIES pieces, ATTACH and ATTENDEE occurrences mapped as they come,
// up to their caps. So an event of a million attendees costs no more memory
// than one of 512.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "calendar/calendar_event.h"
#include "calendar/ics_content.h"

namespace qm::ics {

class EventBuilder {
 public:
  void add(ContentLine property);

  // The record, or none when the event is left out: it has no DTSTART, its
  // start or end cannot be placed, or it ends before it starts.
  std::optional<NewCalendarEvent> build(std::int64_t source_ordinal) &&;

  // The single properties the record reads; the first occurrence counts.
  enum Single {
    kUid,
    kSummary,
    kLocation,
    kDescription,
    kDtstart,
    kDtend,
    kDuration,
    kUrl,
    kStatus,
    kRrule,
    kOrganizer,
    kDtstamp,
    kLastModified,
    kSequence,
    kSingleCount
  };

 private:
  void add_categories(std::string_view value);

  const ContentLine* single(Single which) const {
    const auto& p = singles_[which];
    return p ? &*p : nullptr;
  }

  std::array<std::optional<ContentLine>, kSingleCount> singles_;
  std::vector<std::string> categories_;
  std::vector<AttachmentMeta> attachments_;
  std::vector<NewCalendarAttendee> attendees_;
};

}  // namespace qm::ics
