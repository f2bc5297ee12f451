// The walkers of picture containers, and the two readers that walk with
// them (the image header reader and the EXIF block finder) reading the same
// segments.
#include "svc-file/image_container.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "svc-file/exif_block.h"
#include "svc-file/image_header.h"

namespace qm::svc_file::image_container_test {

using image_container::Bytes;

Bytes bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string be16(std::size_t n) {
  return {static_cast<char>(n >> 8 & 0xFF), static_cast<char>(n & 0xFF)};
}
std::string be32(std::size_t n) { return be16(n >> 16) + be16(n & 0xFFFF); }
std::string le32(std::size_t n) {
  return {static_cast<char>(n & 0xFF), static_cast<char>(n >> 8 & 0xFF),
          static_cast<char>(n >> 16 & 0xFF), static_cast<char>(n >> 24 & 0xFF)};
}

std::string text_of(Bytes bytes) { return {bytes.begin(), bytes.end()}; }

TEST(ImageContainer, OnlyTemRestartsAndTheImageBoundsStandAlone) {
  for (unsigned marker = 0x01; marker < 0xFF; ++marker) {
    const bool alone = marker == 0x01 || (marker >= 0xD0 && marker <= 0xD9);
    EXPECT_EQ(image_container::jpeg_marker_has_length(static_cast<std::uint8_t>(marker)), !alone)
        << std::hex << marker;
  }
}

struct Segment {
  std::uint8_t marker;
  std::string body;
  bool whole;
  friend bool operator==(const Segment&, const Segment&) = default;
};

std::vector<Segment> segments_of(std::string_view file) {
  std::vector<Segment> out;
  image_container::JpegSegments segments(bytes_of(file));
  while (const auto s = segments.next()) out.push_back({s->marker, text_of(s->body), s->whole});
  return out;
}

TEST(ImageContainer, JpegSegmentsUpToTheScan) {
  const std::string soi = "\xFF\xD8";
  const std::string app0 = "\xFF\xE0" + be16(4) + "ab";
  const std::string sos = "\xFF\xDA" + be16(4) + "ss";
  // Fill bytes, a restart marker, bytes that are no marker, a DNL segment
  // (a marker with a length that not every reader knows).
  const std::string file = soi + "\xFF\xFF" + app0 + "\xFF\xD0" + "junk" + "\xFF\xDC" + be16(4) +
                           "nl" + "\xFF\xFE" + be16(2) + sos + "\xFF\xE1" + be16(4) + "zz";
  EXPECT_EQ(segments_of(file),
            (std::vector<Segment>{{0xE0, "ab", true}, {0xDC, "nl", true}, {0xFE, "", true}}));
  // A segment running past the end comes out cut and ends the walk.
  EXPECT_EQ(segments_of(soi + app0 + "\xFF\xE1" + be16(20) + "xyz" + app0),
            (std::vector<Segment>{{0xE0, "ab", true}, {0xE1, "xyz" + app0, false}}));
  // A length below 2 ends it; so does the end of the image.
  EXPECT_EQ(segments_of(soi + app0 + "\xFF\xE1" + be16(1) + app0),
            (std::vector<Segment>{{0xE0, "ab", true}}));
  EXPECT_EQ(segments_of(soi + "\xFF\xD9" + app0), std::vector<Segment>{});
  EXPECT_EQ(segments_of(soi + "\xFF\xE0\x00"), std::vector<Segment>{});
}

TEST(ImageContainer, PngAndRiffChunksAndBoxes) {
  const std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + be32(3) + "tEXtabc" + be32(0) +
                          be32(0) + "IEND" + be32(0) + be32(9) + "eXIfcut";
  image_container::PngChunks chunks(bytes_of(png));
  std::vector<std::string> seen;
  while (const auto c = chunks.next()) {
    seen.push_back(std::string(c->type) + ":" + text_of(c->data) + (c->whole ? "" : " (cut)"));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"tEXt:abc", "IEND:", "eXIf:cut (cut)"}));

  // RIFF chunks are padded to an even size.
  const std::string riff = "RIFF" + le32(0) + "WEBP" + "VP8X" + le32(3) + "abc" +
                           std::string(1, '\0') + "EXIF" + le32(2) + "xy" + "ICCP" + le32(7) + "z";
  image_container::RiffChunks riff_chunks(bytes_of(riff));
  seen.clear();
  while (const auto c = riff_chunks.next()) {
    seen.push_back(std::string(c->fourcc) + ":" + text_of(c->payload) + (c->whole ? "" : " (cut)"));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"VP8X:abc", "EXIF:xy", "ICCP:z (cut)"}));

  // A box of size 1 has a 64-bit size; one of size 0 runs to the end; one
  // smaller than its header ends the walk.
  const std::string boxes = be32(1) + "big " + be32(0) + be32(18) + "ab" + be32(9) + "one1" + "x" +
                            be32(0) + "rest" + "tail";
  image_container::Boxes walk(bytes_of(boxes));
  seen.clear();
  while (const auto b = walk.next()) seen.push_back(std::string(b->type) + ":" + text_of(b->body));
  EXPECT_EQ(seen, (std::vector<std::string>{"big :ab", "one1:x", "rest:tail"}));
  const std::string small_box = be32(7) + "tiny" + be32(8) + "next";
  image_container::Boxes small(bytes_of(small_box));
  EXPECT_FALSE(small.next());
}

// A JPEG of a frame 16 wide and 12 high, with an Exif segment holding
// `block`, after `before`.
std::string jpeg(std::string_view before, std::string_view block) {
  const std::string app1 =
      "\xFF\xE1" + be16(2 + 6 + block.size()) + std::string("Exif\0\0", 6) + std::string(block);
  return "\xFF\xD8" + std::string(before) + app1 + "\xFF\xC0" + be16(11) + "\x08" + be16(12) +
         be16(16) + "\x01\x01\x11\x00" + "\xFF\xDA" + be16(2) + "\xFF\xD9";
}

// Markers the two readers once read differently: each is a segment with a
// length to both, so both pass over its body (which holds a frame header
// and an Exif segment of its own) to what follows it.
TEST(ImageContainer, TheSizeReaderAndTheExifFinderWalkTheSameSegments) {
  const std::string block = std::string("MM\0*", 4) + be32(8) + be16(0) + be32(0);
  const std::string other = std::string("II*\0", 4) + std::string(6, '\0');
  const std::string inside = "\xFF\xE1" + be16(2 + 6 + other.size()) + std::string("Exif\0\0", 6) +
                             other + "\xFF\xC0" + be16(11) + "\x08" + be16(1) + be16(1) +
                             "\x01\x01\x11\x00";
  for (const unsigned marker : {0xDCu, 0xDEu, 0xDFu, 0xF0u, 0xF7u, 0xFDu, 0x02u, 0xBFu}) {
    const std::string segment =
        std::string("\xFF") + static_cast<char>(marker) + be16(2 + inside.size()) + inside;
    const std::string file = jpeg(segment, block);
    EXPECT_EQ(image_header::read_size(file), (ImageSize{16, 12})) << std::hex << marker;
    const auto found = exif_block::find_exif_block(bytes_of(file));
    ASSERT_TRUE(found) << std::hex << marker;
    EXPECT_EQ(text_of(found->bytes()), block) << std::hex << marker;
  }
}

}  // namespace qm::svc_file::image_container_test
