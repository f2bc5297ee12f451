/*
 * Decides whether a list of events may be stored, without changing it or touching the database.
 * check_events tests the size of the list and hands the events one by one to check_event, which
 * runs the field checks in a fixed order through first_fault. The field checks rest on check_count
 * for lists and check_chars for texts, which put the fault into a message. That message passes up
 * unchanged until check_events wraps it as Invalid, so the order of the checks decides which fault
 * a caller sees.
 */
#include "calendar/calendar_store_checks.h"

#include "platform/text.h"

namespace qm::calendar_store {
namespace calendar_store_checks_detail {

using Check = std::expected<void, std::string>;

// Runs the checks in order and stops at the first fault.
template <class... Checks>
Check first_fault(Checks&&... checks) {
  // Starts as a success. Each assignment in the fold yields the result, which is tested as a bool,
  // so && stops at the first failure and leaves it in place. The checks come as lambdas so that
  // the later ones do not run at all.
  Check result;
  (void)((result = checks()) && ...);
  return result;
}

// An event may end at the moment it starts: 1000 to 1000 passes, while an end of 999 gives
// "end_utc 999 < start_utc 1000".
Check check_end_not_before_start(const NewCalendarEvent& e) {
  if (e.end_utc >= e.start_utc) return {};
  return std::unexpected("end_utc " + std::to_string(e.end_utc) + " < start_utc " +
                         std::to_string(e.start_utc));
}

// Zero is the lowest ordinal accepted.
Check check_ordinal(const NewCalendarEvent& e) {
  if (e.source_ordinal >= 0) return {};
  return std::unexpected("source_ordinal " + std::to_string(e.source_ordinal) + " is negative");
}

// The count comes first, so the loop runs over at most 64 entries. The message does not say which
// category was too long.
Check check_categories(const NewCalendarEvent& e) {
  if (auto r = check_count("categories", e.categories.size(), kMaxCategories); !r) return r;
  for (const auto& category : e.categories) {
    if (auto r = check_chars("category", category, kMaxCategoryChars); !r) return r;
  }
  return {};
}

// The rsvp flag has no cap and is not looked at.
Check check_attendee(const NewCalendarAttendee& a) {
  return first_fault(
      [&] { return check_chars("attendee.value", a.value, kMaxAttendeeValueChars); },
      [&] { return check_chars("attendee.cn", a.cn, kMaxAttendeeCnChars); },
      [&] { return check_chars("attendee.role", a.role, kMaxAttendeeRoleChars); },
      [&] { return check_chars("attendee.partstat", a.partstat, kMaxAttendeePartstatChars); });
}

// A list over the cap is refused before any of its attendees is looked at.
Check check_attendees(const NewCalendarEvent& e) {
  if (auto r = check_count("attendees", e.attendees.size(), kMaxAttendees); !r) return r;
  for (const auto& attendee : e.attendees) {
    if (auto r = check_attendee(attendee); !r) return r;
  }
  return {};
}

Check check_attachment(const AttachmentMeta& a) {
  return first_fault(
      [&] { return check_chars("attachment.filename", a.filename, kMaxAttachmentFilenameChars); },
      [&] { return check_chars("attachment.fmttype", a.fmttype, kMaxAttachmentFmttypeChars); },
      [&] { return check_chars("attachment.uri", a.uri, kMaxAttachmentUriChars); });
}

Check check_attachments(const NewCalendarEvent& e) {
  if (auto r = check_count("attachments", e.attachments.size(), kMaxAttachments); !r) return r;
  for (const auto& attachment : e.attachments) {
    if (auto r = check_attachment(attachment); !r) return r;
  }
  return {};
}

}  // namespace calendar_store_checks_detail

// The cap itself is allowed: with a cap of 64, 64 entries pass and 65 fail.
std::expected<void, std::string> check_count(std::string_view field, std::size_t count,
                                             std::size_t cap) {
  if (count <= cap) return {};
  return std::unexpected("too many " + std::string(field) + ": " + std::to_string(count) +
                         " (max " + std::to_string(cap) + ")");
}

std::expected<void, std::string> check_chars(std::string_view field, std::string_view text,
                                             std::size_t cap) {
  // A character takes at least one byte, so a text this short needs no count.
  if (text.size() <= cap) return {};
  // Reached when there are more bytes than the cap, which does not yet mean too many characters:
  // 1,024 characters of four bytes are 4,096 bytes and still fit a cap of 1,024.
  const std::size_t chars = count_chars(text);
  if (chars <= cap) return {};
  return std::unexpected(std::string(field) + " too long: " + std::to_string(chars) +
                         " chars (max " + std::to_string(cap) + ")");
}

// This overload is needed because a std::string converts equally well to a string_view and to an
// optional string; without it such a call would be ambiguous.
std::expected<void, std::string> check_chars(std::string_view field, const std::string& text,
                                             std::size_t cap) {
  // The explicit view selects the first overload; passing the string itself would call this
  // function again without end.
  return check_chars(field, std::string_view(text), cap);
}

std::expected<void, std::string> check_chars(std::string_view field,
                                             const std::optional<std::string>& text,
                                             std::size_t cap) {
  using namespace calendar_store_checks_detail;
  return text ? check_chars(field, *text, cap) : Check{};
}

// The order can be seen from outside through the message, and the tests pin it: a new check
// changes which fault is reported for events with several.
std::expected<void, std::string> check_event(const NewCalendarEvent& e) {
  using namespace calendar_store_checks_detail;
  return first_fault(
      [&] { return check_end_not_before_start(e); },
      [&] { return check_chars("summary", e.summary, kMaxSummaryChars); },
      [&] { return check_chars("location", e.location, kMaxLocationChars); },
      [&] { return check_chars("description", e.description, kMaxDescriptionChars); },
      [&] { return check_chars("uid", e.uid, kMaxUidChars); },
      [&] { return check_chars("tzid", e.tzid, kMaxTzidChars); }, [&] { return check_ordinal(e); },
      [&] { return check_chars("url", e.url, kMaxUrlChars); },
      [&] { return check_chars("organizer_value", e.organizer_value, kMaxOrganizerChars); },
      [&] { return check_chars("organizer_cn", e.organizer_cn, kMaxOrganizerChars); },
      [&] { return check_chars("status", e.status, kMaxStatusChars); },
      [&] { return check_chars("rrule_text", e.rrule_text, kMaxRruleChars); },
      [&] { return check_categories(e); }, [&] { return check_attendees(e); },
      [&] { return check_attachments(e); });
}

// The size is tested first, so an oversized list costs no field checks; exactly kMaxEvents pass.
// The message of Invalid does not tell which event was at fault.
CalendarStoreResult<void> check_events(std::span<const NewCalendarEvent> events) {
  if (events.size() > kMaxEvents) {
    return std::unexpected(calendar_store_error::TooManyEvents{events.size(), kMaxEvents});
  }
  for (const auto& event : events) {
    if (auto r = check_event(event); !r) {
      return std::unexpected(calendar_store_error::Invalid{std::move(r.error())});
    }
  }
  return {};
}

}  // namespace qm::calendar_store
