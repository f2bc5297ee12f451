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

// One event in full, as `get_calendar_event_detail` answers it: the stored
// event's own record (calendar/calendar_event.h).
using CalendarEventDetailDto = CalendarEventDetail;

}  // namespace qm
