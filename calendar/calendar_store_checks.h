// The checks an insert runs over its whole list before it writes anything:
// the number of events, then each event's fields in a fixed order, the first
// fault ending the check with its message. Nothing is cut here: the
// iCalendar reader cuts texts and lists to these same caps, and the store
// refuses anything larger.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "calendar/calendar_event.h"
#include "calendar/calendar_store.h"

namespace qm::calendar_store {

// Caps in characters (texts) and entries (lists).
inline constexpr std::size_t kMaxSummaryChars = 1'024;
inline constexpr std::size_t kMaxLocationChars = 1'024;
inline constexpr std::size_t kMaxDescriptionChars = 16'384;
inline constexpr std::size_t kMaxUidChars = 512;
inline constexpr std::size_t kMaxTzidChars = 128;
inline constexpr std::size_t kMaxUrlChars = 2'048;
inline constexpr std::size_t kMaxOrganizerChars = 512;  // value and name alike
inline constexpr std::size_t kMaxStatusChars = 64;
inline constexpr std::size_t kMaxRruleChars = 1'024;
inline constexpr std::size_t kMaxCategories = 64;
inline constexpr std::size_t kMaxCategoryChars = 256;
inline constexpr std::size_t kMaxAttendees = 512;
inline constexpr std::size_t kMaxAttendeeValueChars = 512;
inline constexpr std::size_t kMaxAttendeeCnChars = 512;
inline constexpr std::size_t kMaxAttendeeRoleChars = 64;
inline constexpr std::size_t kMaxAttendeePartstatChars = 64;
inline constexpr std::size_t kMaxAttachments = 64;
inline constexpr std::size_t kMaxAttachmentFilenameChars = 512;
inline constexpr std::size_t kMaxAttachmentFmttypeChars = 128;
inline constexpr std::size_t kMaxAttachmentUriChars = 2'048;

// "too many {field}: {count} (max {cap})" when the list is longer than `cap`.
std::expected<void, std::string> check_count(std::string_view field, std::size_t count,
                                             std::size_t cap);
// "{field} too long: {chars} chars (max {cap})" when the text has more than
// `cap` characters; an absent text passes.
std::expected<void, std::string> check_chars(std::string_view field, std::string_view text,
                                             std::size_t cap);
std::expected<void, std::string> check_chars(std::string_view field, const std::string& text,
                                             std::size_t cap);
std::expected<void, std::string> check_chars(std::string_view field,
                                             const std::optional<std::string>& text,
                                             std::size_t cap);

// Every check of one event in order; the first fault's message.
std::expected<void, std::string> check_event(const NewCalendarEvent& event);

// The count, then every event in order (TooManyEvents or Invalid).
CalendarStoreResult<void> check_events(std::span<const NewCalendarEvent> events);

}  // namespace qm::calendar_store
