// The form answers requests as the program takes them from a call's `req`:
// fields in request order (page id, format, text, destination), the
// destination tagged by `kind` anywhere in its object or first in its array,
// the reasons the front end receives, and the replies as written.
#include "api-host/form_answers_records.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "records/reply.h"
#include "testing/records/requests.h"

namespace qm {
namespace {

using testing::args_error;
using testing::take_req;

// Covers the object form, the array form and a mix of both, for either kind of destination.
TEST(FormAnswersRecords, WritesAndReadsNameTheirDestination) {
  // The members stand in the reverse of the request order, and `folder` comes before `kind`. Both
  // must be accepted, since an object is read by name, and the folder sent with a bundle
  // destination must have no effect.
  const auto to_bundle = take_req<WriteFormAnswersFileRequest>(
      "write_form_answers_file",
      R"({"req":{"destination":{"folder":"ignored","kind":"bundle"},"text":"t","format":"csv","page_id":"p-1"}})");
  // An ASSERT, because the lines after it dereference the result and must not run on an error.
  ASSERT_TRUE(to_bundle) << to_bundle.error();
  EXPECT_EQ(to_bundle->page_id, "p-1");
  EXPECT_EQ(to_bundle->format, "csv");
  EXPECT_EQ(to_bundle->text, "t");
  EXPECT_EQ(to_bundle->destination.external(), nullptr);

  // The array form follows the request order: page id, format, text, destination.
  const auto outside = take_req<WriteFormAnswersFileRequest>(
      "write_form_answers_file", R"({"req":["p-1","json","{}",["external","/home/u"]]})");
  ASSERT_TRUE(outside) << outside.error();
  ASSERT_NE(outside->destination.external(), nullptr);
  EXPECT_EQ(outside->destination.external()->folder, "/home/u");

  // An outer array with an object inside shows that each level may choose its own form. A read has
  // no text, so the destination is the third element here and not the fourth.
  const auto read = take_req<ReadFormAnswersFileRequest>(
      "read_form_answers_file", R"({"req":["p-1","markdown",{"kind":"external","folder":"/f"}]})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->format, "markdown");
  EXPECT_EQ(read->destination.external()->folder, "/f");
}

// The first case lacks page id, format and text at once, yet only `page_id` is reported. The next
// cases add one field each, which moves the reported gap along the request order.
TEST(FormAnswersRecords, RefusalsNameTheFirstFaultInRequestOrder) {
  // Lengths are counted per level. In ["external"] the tag is taken off first, leaving 0 elements
  // where 1 is expected, while the outer array ["p","csv",""] counts all 3 of its elements against
  // 4.
  const struct {
    std::string call;
    std::string reason;
  } cases[] = {
      {R"({"req":{"destination":{"kind":"bundle"}}})", "missing field `page_id`"},
      {R"({"req":{"page_id":"p","destination":{"kind":"bundle"}}})", "missing field `format`"},
      {R"({"req":{"page_id":"p","format":"csv","destination":{"kind":"bundle"}}})",
       "missing field `text`"},
      {R"({"req":{"page_id":"p","format":"csv","text":""}})", "missing field `destination`"},
      {R"({"req":{"page_id":"p","format":"csv","text":"","destination":{"kind":"cloud"}}})",
       "unknown variant `cloud`, expected `bundle` or `external`"},
      {R"({"req":{"page_id":"p","format":"csv","text":"","destination":{"kind":"external"}}})",
       "missing field `folder`"},
      {R"({"req":{"page_id":"p","format":"csv","text":"","destination":{"kind":1}}})",
       "invalid type: integer `1`, expected variant identifier"},
      {R"({"req":{"page_id":"p","format":"csv","text":"","destination":"bundle"}})",
       "invalid type: string \"bundle\", expected internally tagged enum FormFileDestination"},
      {R"({"req":["p","csv","",["external"]]})",
       "invalid length 0, expected struct variant FormFileDestination::External with 1 element"},
      {R"({"req":["p","csv",""]})",
       "invalid length 3, expected struct WriteFormAnswersFileRequest with 4 elements"},
  };
  for (const auto& c : cases) {
    const auto req = take_req<WriteFormAnswersFileRequest>("write_form_answers_file", c.call);
    // Stops the whole test at the first call that is wrongly accepted, since error() may not be
    // read from a success. The call is printed to tell which case it was.
    ASSERT_FALSE(req) << c.call;
    // The expected text is built by args_error from the command name and the reason, so the table
    // holds only the part that differs.
    EXPECT_EQ(req.error(), args_error("write_form_answers_file", c.reason)) << c.call;
  }
}

TEST(FormAnswersRecords, RepliesAreWrittenInFieldOrder) {
  EXPECT_EQ(records::write_reply(FormAnswersWriteDto{"attachments/csv/form-answers-p.csv", 3}),
            R"({"path":"attachments/csv/form-answers-p.csv","bytes":3})");
  // An absent text must appear as null and not be left out, so the front end can tell a missing
  // file from an empty one.
  EXPECT_EQ(records::write_reply(FormAnswersReadDto{"form-answers-p.md", std::nullopt, 4194304}),
            R"({"path":"form-answers-p.md","text":null,"max_bytes":4194304})");
  // In the raw string the backslash is a real character: the three characters a"b have to come out
  // with the quote escaped.
  EXPECT_EQ(records::write_reply(FormAnswersReadDto{"form-answers-p.md", "a\"b", 4194304}),
            R"({"path":"form-answers-p.md","text":"a\"b","max_bytes":4194304})");
}

}  // namespace
}  // namespace qm
