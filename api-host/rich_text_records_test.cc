// The document families' requests as the program takes them from a call's
// `req`: the one field with a default, `page_opening`, in the object and the
// array forms, and the first missing field named in declaration order.
#include "api-host/rich_text_records.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "api-host/sketch_records.h"
#include "testing/records/requests.h"

namespace qm {
namespace {

using testing::args_error;
using testing::take_req;

// Both forms of `req` must read alike. In the array form the fields of `at` are flattened, so
// page_id to settings take the first seven places and `page_opening` is the eighth; a
// seven-element array therefore stands for an absent key.
TEST(RichTextRecords, PageOpeningIsFalseUnlessGivenAndNeverNull) {
  constexpr std::string_view kCommand = "create_rich_text_instance";
  const struct {
    std::string call;
    bool page_opening;
  } reads[] = {
      {R"({"req":{"page_id":"p","x":1,"y":2,"width":3,"height":4,"z_index":-5,"settings":"{}"}})",
       false},
      {R"({"req":{"page_id":"p","x":1,"y":2,"width":3,"height":4,"z_index":-5,"settings":"{}",)"
       R"("page_opening":true}})",
       true},
      {R"({"req":["p",1,2,3,4,-5,"{}"]})", false},
      {R"({"req":["p",1,2,3,4,-5,"{}",true]})", true},
  };
  for (const auto& r : reads) {
    const auto req = take_req<CreateRichTextInstanceRequest>(kCommand, r.call);
    // An assertion that ends the test is needed here, because the lines below dereference `req`,
    // which holds no value after a failed read.
    ASSERT_TRUE(req) << r.call << ": " << req.error();
    EXPECT_EQ(req->page_opening, r.page_opening) << r.call;
    // The negative z_index shows that the sign survives, and that the flattened placement is
    // filled whether or not the last field is given.
    EXPECT_EQ(req->at.z_index, -5) << r.call;
    EXPECT_EQ(req->at.settings, "{}") << r.call;
  }
  // The default covers an absent key only: a key present with null still goes to the boolean
  // reader, which refuses it.
  EXPECT_EQ(take_req<CreateRichTextInstanceRequest>(
                kCommand, R"({"req":{"page_id":"p","x":1,"y":2,"width":3,"height":4,"z_index":0,)"
                          R"("settings":"{}","page_opening":null}})")
                .error(),
            args_error(kCommand, "invalid type: unit value, expected a boolean"));
}

TEST(DocumentRecords, TheFirstMissingFieldIsNamed) {
  // With page_id and width given, `y` and `height` are absent too, yet the error names `x`, the
  // first gap in declaration order.
  EXPECT_EQ(take_req<CreateSketchInstanceRequest>("create_sketch_instance",
                                                  R"({"req":{"page_id":"p","width":1}})")
                .error(),
            args_error("create_sketch_instance", "missing field `x`"));
  EXPECT_EQ(
      take_req<SetSketchInstanceDocRequest>("set_sketch_instance_doc", R"({"req":{"data":"{}"}})")
          .error(),
      args_error("set_sketch_instance_doc", "missing field `instance_id`"));
  // Nothing is missing here: `data` is a JSON object where a string holding the document's JSON
  // text is required, so the type is refused.
  EXPECT_EQ(take_req<SetRichTextInstanceDocRequest>("set_rich_text_instance_doc",
                                                    R"({"req":{"instance_id":"i","data":{}}})")
                .error(),
            args_error("set_rich_text_instance_doc", "invalid type: map, expected a string"));
}

}  // namespace
}  // namespace qm
