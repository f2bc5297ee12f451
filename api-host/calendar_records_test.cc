// The calendar requests as the program takes them from a call's `req` (the
// object and the array form, a repeated key, integers that do not fit), and
// the detail's lists as written: attendees reduced to their five fields and
// attachments with null for what a file did not say.
#include "api-host/calendar_records.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "records/arguments.h"
#include "records/reply.h"
#include "testing/records/requests.h"

namespace qm {
namespace {

using testing::take_req;

// The placement's keys stand beside `path` rather than in an object of their own, the unknown key
// `other` is ignored, and `z_index` takes the largest signed 64-bit value.
TEST(CalendarRecords, AddIcsReadsTheObjectAndTheArrayForm) {
  const auto object = take_req<AddIcsRequest>(
      "add_ics", R"({"req":{"path":"/a.ics","page_id":"p","x":-1,"y":2,"width":3,"height":4,)"
                 R"("z_index":9223372036854775807,"settings":"{}","other":1}})");
  ASSERT_TRUE(object.has_value()) << object.error();
  EXPECT_EQ(object->path, "/a.ics");
  EXPECT_EQ(object->at.placement.x, -1);
  EXPECT_EQ(object->at.z_index, 9223372036854775807);
  // The array form goes by declaration order: page_id "p", x 1, y 2, width 3, height 4, z_index 5,
  // then the settings text.
  const auto array = take_req<PickIcsRequest>("pick_ics", R"({"req":["p",1,2,3,4,5,"{\"a\":1}"]})");
  ASSERT_TRUE(array.has_value()) << array.error();
  EXPECT_EQ(array->at.page_id, "p");
  EXPECT_EQ(array->at.placement.height, 4);
  EXPECT_EQ(array->at.settings, R"({"a":1})");
}

TEST(CalendarRecords, ARepeatedKeyCountsOnceWithItsLastValue) {
  const auto req = take_req<ListCalendarEventsRequest>(
      "list_calendar_events", R"({"req":{"instance_id":"a","instance_id":"b"}})");
  ASSERT_TRUE(req.has_value()) << req.error();
  EXPECT_EQ(req->instance_id, "b");
}

// The first call has a fraction, the second a width of 2^63, one more than the largest signed
// 64-bit integer. The third has good integers but no `settings`, and is refused because no field
// may be left out.
TEST(CalendarRecords, PlacementsThatAreNoSigned64BitIntegerAreRefused) {
  const std::string cases[] = {
      R"({"req":{"page_id":"p","x":1.5,"y":0,"width":1,"height":1,"z_index":0,"settings":""}})",
      std::string(R"({"req":{"page_id":"p","x":0,"y":0,"width":9223372036854775808,)") +
          R"("height":1,"z_index":0,"settings":""}})",
      R"({"req":{"page_id":"p","x":0,"y":0,"width":1,"height":1,"z_index":0}})",
  };
  for (const std::string& call : cases) {
    EXPECT_FALSE(take_req<PickIcsRequest>("pick_ics", call).has_value()) << call;
  }
  EXPECT_FALSE(take_req<GetCalendarEventDetailRequest>("get_calendar_event_detail", R"({"req":{}})")
                   .has_value());
}

// The id, event_id and ordinal are filled in so that their absence from the reply means something:
// the expected text has `value` right after the opening brace and closes after `rsvp`, leaving no
// room for them.
TEST(CalendarRecords, AttendeesAndAttachmentsAreWrittenWithNullsAndInOrder) {
  CalendarEventDetailDto detail;
  detail.attendees = {{.id = "at-1",
                       .event_id = "ev-1",
                       .ordinal = 0,
                       .value = "mailto:a@x",
                       .cn = "A",
                       .role = std::nullopt,
                       .partstat = "ACCEPTED",
                       .rsvp = true}};
  // The missing filename must be written as null, not dropped, and the attachments come before the
  // attendees although they are set after them here.
  detail.attachments = {{std::nullopt, "text/plain", "https://x/a"}};
  const std::string written = records::write_reply(detail);
  EXPECT_NE(written.find(R"("attachments":[{"filename":null,"fmttype":"text/plain",)"
                         R"("uri":"https://x/a"}],"attendees":[{"value":"mailto:a@x","cn":"A",)"
                         R"("role":null,"partstat":"ACCEPTED","rsvp":true}])"),
            std::string::npos)
      << written;
  // An event without categories still gets the key, with an empty list rather than null.
  EXPECT_NE(records::write_reply(CalendarEventDetailDto{}).find(R"("categories":[])"),
            std::string::npos);
}

}  // namespace
}  // namespace qm
