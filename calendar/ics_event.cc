/*
 * Turns the content lines of one event into a calendar record in two stages. `add` sorts each
 * property as it arrives: a name with a slot of its own is stored whole, CATEGORIES, ATTACH and
 * ATTENDEE are mapped straight into capped lists, and other names are dropped. `build` then works
 * out the start and end, gives up if either fails, and otherwise trims or cuts the stored texts
 * and moves the lists into the record. It uses the builder up, so it must come after the last
 * `add`.
 */
#include "calendar/ics_event.h"

#include <string_view>

#include "calendar/calendar_store_checks.h"
#include "calendar/ics.h"
#include "platform/text.h"

namespace qm::ics {
namespace ics_event_detail {

namespace caps = calendar_store;

// Parameters read only to be compared with a word.
constexpr std::size_t kWordParamChars = 64;
// 24 × 3,600. Used only for a whole-day start with neither a readable DTEND nor a valid DURATION.
constexpr std::int64_t kAllDaySeconds = 86'400;

struct SingleName {
  std::string_view name;
  EventBuilder::Single which;
};
// Names are compared byte for byte, so "summary" finds no row. A new `Single` needs a row here
// too, or `add` never fills its slot and `build` sees the property as missing.
constexpr SingleName kSingleNames[] = {
    {"UID", EventBuilder::kUid},
    {"SUMMARY", EventBuilder::kSummary},
    {"LOCATION", EventBuilder::kLocation},
    {"DESCRIPTION", EventBuilder::kDescription},
    {"DTSTART", EventBuilder::kDtstart},
    {"DTEND", EventBuilder::kDtend},
    {"DURATION", EventBuilder::kDuration},
    {"URL", EventBuilder::kUrl},
    {"STATUS", EventBuilder::kStatus},
    {"RRULE", EventBuilder::kRrule},
    {"ORGANIZER", EventBuilder::kOrganizer},
    {"DTSTAMP", EventBuilder::kDtstamp},
    {"LAST-MODIFIED", EventBuilder::kLastModified},
    {"SEQUENCE", EventBuilder::kSequence},
};

std::optional<EventBuilder::Single> single_named(std::string_view name) {
  for (const auto& s : kSingleNames) {
    if (s.name == name) return s.which;
  }
  return std::nullopt;
}

bool is_word(const std::optional<std::string>& text, std::string_view word) {
  return text && equals_ascii_ci(*text, word);
}

// Trimmed; none when nothing remains, else cut to `n` characters.
std::optional<std::string> trimmed_text(std::string_view value, std::size_t n) {
  // Trimming comes before cutting, so leading blanks do not use up the limit. The cut can still
  // leave a blank at the end: "  ab c" with a limit of 3 gives "ab ".
  const std::string_view trimmed = trim_unicode_white_space(value);
  if (trimmed.empty()) return std::nullopt;
  return truncate_chars(trimmed, n);
}

// A missing property and a blank one both give none, unlike `plain_value`, which keeps the blanks.
std::optional<std::string> trimmed_value(const ContentLine* property, std::size_t n) {
  return property ? trimmed_text(property->value, n) : std::nullopt;
}

// As written, cut; empty when the property is missing.
std::string plain_value(const ContentLine* property, std::size_t n) {
  return property ? truncate_chars(property->value, n) : std::string();
}

AttachmentMeta attachment_of(const ContentLine& p) {
  AttachmentMeta out;
  // Either mark is enough to treat the value as inline data. The URI then stays empty, so the
  // encoded bytes do not reach the record.
  const bool inline_data = is_word(param_text(p.params, "VALUE", kWordParamChars), "binary") ||
                           is_word(param_text(p.params, "ENCODING", kWordParamChars), "base64");
  if (!inline_data) out.uri = trimmed_text(p.value, caps::kMaxAttachmentUriChars);
  out.filename = param_text(p.params, "FILENAME", caps::kMaxAttachmentFilenameChars);
  if (!out.filename) {
    out.filename = param_text(p.params, "X-FILENAME", caps::kMaxAttachmentFilenameChars);
  }
  out.fmttype = param_text(p.params, "FMTTYPE", caps::kMaxAttachmentFmttypeChars);
  return out;
}

NewCalendarAttendee attendee_of(const ContentLine& p) {
  NewCalendarAttendee out;
  // An attendee with a blank value is still kept, with an empty string.
  out.value = trimmed_text(p.value, caps::kMaxAttendeeValueChars).value_or("");
  out.cn = param_text(p.params, "CN", caps::kMaxAttendeeCnChars);
  out.role = param_text(p.params, "ROLE", caps::kMaxAttendeeRoleChars);
  out.partstat = param_text(p.params, "PARTSTAT", caps::kMaxAttendeePartstatChars);
  out.rsvp = is_word(param_text(p.params, "RSVP", kWordParamChars), "true");
  return out;
}

// None stands for a missing property and for an unreadable one alike. That is what lets `end_of`
// pass over a broken DTEND and try DURATION.
std::optional<EventTime> time_of(const ContentLine* property) {
  if (!property) return std::nullopt;
  auto reading = read_time(*property);
  if (!reading) return std::nullopt;
  return event_time(*reading);
}

std::optional<std::int64_t> duration_of(const ContentLine* property) {
  return property ? parse_duration(property->value) : std::nullopt;
}

// The end by the first rule that applies: DTEND, else a valid DURATION, else
// the start (a day later for a whole day). None when it cannot be placed or
// comes before the start.
std::optional<std::int64_t> end_of(const EventTime& start, const ContentLine* dtend,
                                   const ContentLine* duration) {
  std::optional<std::int64_t> end;
  if (const auto time = time_of(dtend)) {
    end = time->seconds;
  } else if (const auto seconds = duration_of(duration)) {
    // If the sum cannot be formed, `end` stays empty and the check below refuses the event; there
    // is no falling back to the start.
    end = add_seconds(start.seconds, *seconds);
  } else {
    end = start.all_day ? add_seconds(start.seconds, kAllDaySeconds) : start.seconds;
  }
  // An end equal to the start is allowed, so an event may last zero seconds.
  if (!end || *end < start.seconds) return std::nullopt;
  return end;
}

std::optional<std::int64_t> sequence_of(const ContentLine* property) {
  if (!property) return std::nullopt;
  return parse_signed_decimal(trim_unicode_white_space(property->value));
}

std::optional<std::int64_t> stamp_of(const ContentLine* property) {
  return property ? stamp_utc(*property) : std::nullopt;
}

}  // namespace ics_event_detail

void EventBuilder::add(ContentLine property) {
  using namespace ics_event_detail;
  if (auto which = single_named(property.name)) {
    // The first occurrence holds the slot even if it later proves unreadable: a broken DTSTART
    // followed by a good one still leaves the event out.
    if (!singles_[*which]) singles_[*which] = std::move(property);
  } else if (property.name == "CATEGORIES") {
    add_categories(property.value);
  } else if (property.name == "ATTACH") {
    if (attachments_.size() < caps::kMaxAttachments)
      attachments_.push_back(attachment_of(property));
  } else if (property.name == "ATTENDEE") {
    if (attendees_.size() < caps::kMaxAttendees) attendees_.push_back(attendee_of(property));
  }
}

void EventBuilder::add_categories(std::string_view value) {
  using namespace ics_event_detail;
  // The cap counts pieces over all CATEGORIES lines of the event, since `categories_` carries over
  // between calls. Empty pieces are not added and so use none of it.
  while (categories_.size() < caps::kMaxCategories) {
    const std::size_t comma = value.find(',');
    // Without a comma, `comma` is npos and `substr` takes the whole rest, so the last piece is
    // handled before the return below.
    if (auto piece = trimmed_text(value.substr(0, comma), caps::kMaxCategoryChars)) {
      categories_.push_back(std::move(*piece));
    }
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

std::optional<NewCalendarEvent> EventBuilder::build(std::int64_t source_ordinal) && {
  using namespace ics_event_detail;
  const auto start = time_of(single(kDtstart));
  if (!start) return std::nullopt;
  const auto end = end_of(*start, single(kDtend), single(kDuration));
  if (!end) return std::nullopt;

  NewCalendarEvent e;
  // A missing UID leaves the field unset, while an empty one is stored as "".
  if (const ContentLine* uid = single(kUid)) e.uid = truncate_chars(uid->value, caps::kMaxUidChars);
  e.summary = plain_value(single(kSummary), caps::kMaxSummaryChars);
  e.location = plain_value(single(kLocation), caps::kMaxLocationChars);
  e.description = plain_value(single(kDescription), caps::kMaxDescriptionChars);
  e.start_utc = start->seconds;
  e.end_utc = *end;
  e.all_day = start->all_day;
  // The zone comes from the start alone; a TZID on DTEND is not recorded.
  if (start->tzid) e.tzid = truncate_chars(*start->tzid, caps::kMaxTzidChars);
  e.source_ordinal = source_ordinal;
  e.url = trimmed_value(single(kUrl), caps::kMaxUrlChars);
  if (const ContentLine* organizer = single(kOrganizer)) {
    e.organizer_value = trimmed_text(organizer->value, caps::kMaxOrganizerChars);
    e.organizer_cn = param_text(organizer->params, "CN", caps::kMaxOrganizerChars);
  }
  e.status = trimmed_value(single(kStatus), caps::kMaxStatusChars);
  e.categories = std::move(categories_);
  e.rrule_text = trimmed_value(single(kRrule), caps::kMaxRruleChars);
  e.attachments = std::move(attachments_);
  // Stamps and the sequence number are optional: one that does not read leaves its field empty and
  // does not drop the event.
  e.dtstamp_utc = stamp_of(single(kDtstamp));
  e.last_modified_utc = stamp_of(single(kLastModified));
  e.sequence_no = sequence_of(single(kSequence));
  e.attendees = std::move(attendees_);
  return e;
}

}  // namespace qm::ics
