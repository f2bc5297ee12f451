// Calendar events as the rest of the program sees them: `NewCalendarEvent`
// (with its `NewCalendarAttendee`s and `AttachmentMeta`s), one event read
// from an iCalendar file and on its way into the event store, and the stored
// forms the store reads back: `CalendarEventRecord` (an event as listed),
// `CalendarEventDetail` (one event in full) and `CalendarAttendeeRecord`.
//
// Times are signed Unix seconds. A start written with a zone name is kept at
// its wall-clock reading taken as if it were UTC, the name in `tzid` ("UTC"
// for a start written in UTC, none for a floating or all-day start); no time
// is ever converted between zones. Text caps count characters (Unicode
// scalar values), not bytes; the store refuses what is longer
// (calendar_store.h), the iCalendar reader cuts it (ics.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/record.h"

namespace qm {

// One attachment of an event, described, never fetched. `uri` is none for
// an attachment whose data was inline in the file.
struct AttachmentMeta {
  std::optional<std::string> filename;  // at most 512 characters
  std::optional<std::string> fmttype;   // media type, at most 128 characters
  std::optional<std::string> uri;       // at most 2,048 characters

  // The stored JSON form of one attachment: an object with exactly these
  // keys in this order, null for none; also read from the array of the three
  // values in this order.
  static constexpr auto kRecord = records::record<AttachmentMeta>(
      "AttachmentMeta", records::optional("filename", &AttachmentMeta::filename),
      records::optional("fmttype", &AttachmentMeta::fmttype),
      records::optional("uri", &AttachmentMeta::uri));

  friend bool operator==(const AttachmentMeta&, const AttachmentMeta&) = default;
};

// One attendee of an event as read from a file.
struct NewCalendarAttendee {
  std::string value;                    // calendar address; may be empty; at most 512
  std::optional<std::string> cn;        // display name, at most 512
  std::optional<std::string> role;      // role word as written, at most 64
  std::optional<std::string> partstat;  // participation status as written, at most 64
  bool rsvp = false;                    // a reply is requested

  friend bool operator==(const NewCalendarAttendee&, const NewCalendarAttendee&) = default;
};

// One event to insert, its fields in the order of the columns they fill.
struct NewCalendarEvent {
  std::optional<std::string> uid;  // at most 512
  std::string summary;             // at most 1,024
  std::string location;            // at most 1,024
  std::string description;         // at most 16,384
  std::int64_t start_utc = 0;
  std::int64_t end_utc = 0;                    // never before start_utc
  bool all_day = false;                        // the start was a date without a time
  std::optional<std::string> tzid;             // at most 128
  std::int64_t source_ordinal = 0;             // position among the file's events, from 0
  std::optional<std::string> url;              // at most 2,048
  std::optional<std::string> organizer_value;  // at most 512
  std::optional<std::string> organizer_cn;     // at most 512
  std::optional<std::string> status;           // at most 64
  std::vector<std::string> categories;         // at most 64 of at most 256 each
  std::optional<std::string> rrule_text;       // at most 1,024; never expanded
  std::vector<AttachmentMeta> attachments;     // at most 64
  std::optional<std::int64_t> dtstamp_utc;
  std::optional<std::int64_t> last_modified_utc;
  std::optional<std::int64_t> sequence_no;
  std::vector<NewCalendarAttendee> attendees;  // at most 512

  friend bool operator==(const NewCalendarEvent&, const NewCalendarEvent&) = default;
};

// A stored event as listed: the base columns of `calendar_events`. Its
// record is also the event as the calendar views list it, its description
// cut to a preview there; its fields begin the record of the event in full.
struct CalendarEventRecord {
  std::string id;
  std::string instance_id;  // the calendar canvas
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

  static constexpr auto kFields =
      records::group(records::field("id", &CalendarEventRecord::id),
                     records::field("instance_id", &CalendarEventRecord::instance_id),
                     records::optional("uid", &CalendarEventRecord::uid),
                     records::field("summary", &CalendarEventRecord::summary),
                     records::field("location", &CalendarEventRecord::location),
                     records::field("description", &CalendarEventRecord::description),
                     records::field("start_utc", &CalendarEventRecord::start_utc),
                     records::field("end_utc", &CalendarEventRecord::end_utc),
                     records::field("all_day", &CalendarEventRecord::all_day),
                     records::optional("tzid", &CalendarEventRecord::tzid),
                     records::field("created_at", &CalendarEventRecord::created_at),
                     records::field("updated_at", &CalendarEventRecord::updated_at));
  static constexpr auto kRecord =
      records::record<CalendarEventRecord>("CalendarEventRecord", kFields);

  friend bool operator==(const CalendarEventRecord&, const CalendarEventRecord&) = default;
};

// A stored attendee; `ordinal` is its place in its event's list, from 0.
// Its record is the attendee as an event's detail shows it: without its ids
// and ordinal (the list keeps the stored order).
struct CalendarAttendeeRecord {
  std::string id;
  std::string event_id;
  std::int64_t ordinal = 0;
  std::string value;
  std::optional<std::string> cn;
  std::optional<std::string> role;
  std::optional<std::string> partstat;
  bool rsvp = false;

  static constexpr auto kRecord = records::record<CalendarAttendeeRecord>(
      "CalendarAttendeeRecord", records::field("value", &CalendarAttendeeRecord::value),
      records::optional("cn", &CalendarAttendeeRecord::cn),
      records::optional("role", &CalendarAttendeeRecord::role),
      records::optional("partstat", &CalendarAttendeeRecord::partstat),
      records::field("rsvp", &CalendarAttendeeRecord::rsvp));

  friend bool operator==(const CalendarAttendeeRecord&, const CalendarAttendeeRecord&) = default;
};

// One stored event in full. The detail columns are optional: events stored
// before the notebook's schema had them hold none there. Its record is the
// event as its detail shows it: the listed fields with the whole
// description, then the detail fields; `attachments` is written as
// AttachmentMeta's records, `sequence_no` as "sequence", a missing value as
// null and an empty list as [].
struct CalendarEventDetail : CalendarEventRecord {
  std::optional<std::int64_t> source_ordinal;
  std::optional<std::string> url;
  std::optional<std::string> organizer_value;
  std::optional<std::string> organizer_cn;
  std::optional<std::string> status;
  std::vector<std::string> categories;
  std::optional<std::string> rrule_text;
  std::vector<AttachmentMeta> attachments;
  std::vector<CalendarAttendeeRecord> attendees;  // in ordinal order
  std::optional<std::int64_t> dtstamp_utc;
  std::optional<std::int64_t> last_modified_utc;
  std::optional<std::int64_t> sequence_no;

  static constexpr auto kRecord = records::record<CalendarEventDetail>(
      "CalendarEventDetail", CalendarEventRecord::kFields,
      records::optional("source_ordinal", &CalendarEventDetail::source_ordinal),
      records::optional("url", &CalendarEventDetail::url),
      records::optional("organizer_value", &CalendarEventDetail::organizer_value),
      records::optional("organizer_cn", &CalendarEventDetail::organizer_cn),
      records::optional("status", &CalendarEventDetail::status),
      records::field("categories", &CalendarEventDetail::categories),
      records::optional("rrule_text", &CalendarEventDetail::rrule_text),
      records::field("attachments", &CalendarEventDetail::attachments),
      records::field("attendees", &CalendarEventDetail::attendees),
      records::optional("dtstamp_utc", &CalendarEventDetail::dtstamp_utc),
      records::optional("last_modified_utc", &CalendarEventDetail::last_modified_utc),
      records::optional("sequence", &CalendarEventDetail::sequence_no));

  friend bool operator==(const CalendarEventDetail&, const CalendarEventDetail&) = default;
};

}  // namespace qm
