// The request and reply records of the calendar family (`add_ics`,
// `pick_ics`, `list_calendar_events`, `get_calendar_event_detail`), with
// their JSON field names in declaration order. Every request field is
// required; no field is trimmed or checked while it is read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api-host/instance_records.h"
#include "calendar/calendar_event.h"
#include "records/record.h"

namespace qm {

// The `req` of `add_ics`: the path as the page got it from a drop event (a
// name that is not UTF-8 as its "file:" URI), and the new canvas's place.
struct AddIcsRequest {
  std::string path;
  PagePlacement at;
  static constexpr auto kRecord =
      records::record<AddIcsRequest>("AddIcsRequest", records::field("path", &AddIcsRequest::path),
                                     records::flat(&AddIcsRequest::at));
};

// The `req` of `pick_ics`: the place of the canvas the picked file becomes.
struct PickIcsRequest {
  PagePlacement at;
  static constexpr auto kRecord =
      records::record<PickIcsRequest>("PickIcsRequest", records::flat(&PickIcsRequest::at));
};

struct ListCalendarEventsRequest {
  std::string instance_id;
  static constexpr auto kRecord = records::record<ListCalendarEventsRequest>(
      "ListCalendarEventsRequest",
      records::field("instance_id", &ListCalendarEventsRequest::instance_id));
};

struct GetCalendarEventDetailRequest {
  std::string event_id;
  static constexpr auto kRecord = records::record<GetCalendarEventDetailRequest>(
      "GetCalendarEventDetailRequest",
      records::field("event_id", &GetCalendarEventDetailRequest::event_id));
};

// The answer of an import: the new calendar canvas, the events stored and
// the event components the reader left out (each capped at 2^32 - 1).
struct CalendarImportDto {
  CanvasInstanceDto instance;
  std::uint32_t event_count = 0;
  std::uint32_t skipped_count = 0;
  static constexpr auto kRecord = records::record<CalendarImportDto>(
      "CalendarImportDto", records::field("instance", &CalendarImportDto::instance),
      records::field("event_count", &CalendarImportDto::event_count),
      records::field("skipped_count", &CalendarImportDto::skipped_count));
};

// An attendee as the detail shows it: the stored attendee without its ids
// and ordinal (the list keeps the stored order).
struct CalendarAttendeeDto {
  std::string value;
  std::optional<std::string> cn;
  std::optional<std::string> role;
  std::optional<std::string> partstat;
  bool rsvp = false;
  static constexpr auto kRecord = records::record<CalendarAttendeeDto>(
      "CalendarAttendeeDto", records::field("value", &CalendarAttendeeDto::value),
      records::optional("cn", &CalendarAttendeeDto::cn),
      records::optional("role", &CalendarAttendeeDto::role),
      records::optional("partstat", &CalendarAttendeeDto::partstat),
      records::field("rsvp", &CalendarAttendeeDto::rsvp));
};

// One event in full: the listed fields with the whole description, then the
// detail fields. `attachments` is written as objects with `filename`,
// `fmttype` and `uri` (AttachmentMeta's record), `sequence` is the stored
// sequence number; a missing value is null and an empty list [].
struct CalendarEventDetailDto {
  std::string id;
  std::string instance_id;
  std::optional<std::string> uid;
  std::string summary;
  std::string location;
  std::string description;
  std::int64_t start_utc = 0;
  std::int64_t end_utc = 0;
  bool all_day = false;
  std::optional<std::string> tzid;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> source_ordinal;
  std::optional<std::string> url;
  std::optional<std::string> organizer_value;
  std::optional<std::string> organizer_cn;
  std::optional<std::string> status;
  std::vector<std::string> categories;
  std::optional<std::string> rrule_text;
  std::vector<AttachmentMeta> attachments;
  std::vector<CalendarAttendeeDto> attendees;
  std::optional<std::int64_t> dtstamp_utc;
  std::optional<std::int64_t> last_modified_utc;
  std::optional<std::int64_t> sequence;
  static constexpr auto kRecord = records::record<CalendarEventDetailDto>(
      "CalendarEventDetailDto", records::field("id", &CalendarEventDetailDto::id),
      records::field("instance_id", &CalendarEventDetailDto::instance_id),
      records::optional("uid", &CalendarEventDetailDto::uid),
      records::field("summary", &CalendarEventDetailDto::summary),
      records::field("location", &CalendarEventDetailDto::location),
      records::field("description", &CalendarEventDetailDto::description),
      records::field("start_utc", &CalendarEventDetailDto::start_utc),
      records::field("end_utc", &CalendarEventDetailDto::end_utc),
      records::field("all_day", &CalendarEventDetailDto::all_day),
      records::optional("tzid", &CalendarEventDetailDto::tzid),
      records::field("created_at", &CalendarEventDetailDto::created_at),
      records::field("updated_at", &CalendarEventDetailDto::updated_at),
      records::optional("source_ordinal", &CalendarEventDetailDto::source_ordinal),
      records::optional("url", &CalendarEventDetailDto::url),
      records::optional("organizer_value", &CalendarEventDetailDto::organizer_value),
      records::optional("organizer_cn", &CalendarEventDetailDto::organizer_cn),
      records::optional("status", &CalendarEventDetailDto::status),
      records::field("categories", &CalendarEventDetailDto::categories),
      records::optional("rrule_text", &CalendarEventDetailDto::rrule_text),
      records::field("attachments", &CalendarEventDetailDto::attachments),
      records::field("attendees", &CalendarEventDetailDto::attendees),
      records::optional("dtstamp_utc", &CalendarEventDetailDto::dtstamp_utc),
      records::optional("last_modified_utc", &CalendarEventDetailDto::last_modified_utc),
      records::optional("sequence", &CalendarEventDetailDto::sequence));
};

}  // namespace qm
