// The photo requests as the program takes them from a call's `req`, and the
// replies as written: an import's six fields in order, a blob's bytes as a
// plain array of numbers.
#include "api-host/photo_records.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "records/reply.h"
#include "testing/records/requests.h"

namespace qm {
namespace {

using testing::take_req;

TEST(PhotoRecords, RequestsReadTheirOneField) {
  EXPECT_EQ(take_req<AddPhotoRequest>("add_photo", R"({"req":{"path":"/a.png"}})")->path, "/a.png");
  EXPECT_EQ(take_req<AddPhotoRequest>("add_photo", R"({"req":["file:///caf%E9.png"]})")->path,
            "file:///caf%E9.png");
  EXPECT_EQ(take_req<AddPhotoRequest>("add_photo", R"({"req":{}})").error(),
            "invalid args `req` for command `add_photo`: missing field `path`");
  EXPECT_EQ(take_req<GetBlobBytesRequest>("get_blob_bytes", R"({"req":{"sha256":"ab"}})")->sha256,
            "ab");
  EXPECT_EQ(take_req<GetBlobBytesRequest>("get_blob_bytes", R"({"req":{"sha256":7}})").error(),
            "invalid args `req` for command `get_blob_bytes`: invalid type: integer `7`, expected "
            "a string");
}

TEST(PhotoRecords, RepliesAreWrittenInFieldOrder) {
  EXPECT_EQ(records::write_reply(
                BlobImportDto{std::string(64, 'a'), 52428800, "image/avif", 16384, 1, true}),
            R"({"blob_sha256":")" + std::string(64, 'a') +
                R"(","size_bytes":52428800,"mime":"image/avif","intrinsic_width":16384,)"
                R"("intrinsic_height":1,"deduped":true})");
  EXPECT_EQ(records::write_reply(BlobBytesDto{{0, 1, 127, 128, 255}, "image/gif"}),
            R"({"bytes":[0,1,127,128,255],"mime":"image/gif"})");
  EXPECT_EQ(records::write_reply(BlobBytesDto{{}, "image/png"}),
            R"({"bytes":[],"mime":"image/png"})");
}

}  // namespace
}  // namespace qm
