#include "svc-file/image_header.h"

#include <gtest/gtest.h>

#include "testing/notebook/blob_store.h"
#include "testing/test_support.h"

namespace qm::image_header_test {
namespace {

std::string fixture(std::string_view name) {
  auto bytes = testing::read_text(testing::image_fixture(name));
  EXPECT_FALSE(bytes.empty()) << name;
  return bytes;
}

struct FixtureCase {
  const char* file;
  ImageType type;
  std::optional<ImageSize> size;
};

const FixtureCase kFixtures[] = {
    {"tiny.png", {ImageFormat::Png}, ImageSize{5, 3}},
    {"tiny.jpg", {ImageFormat::Jpeg}, ImageSize{7, 4}},
    {"progressive.jpg", {ImageFormat::Jpeg}, ImageSize{12, 9}},
    // Given the whole file, the reader walks past 70,000 bytes of comments.
    {"late-frame.jpg", {ImageFormat::Jpeg}, ImageSize{7, 4}},
    {"side-6103.png", {ImageFormat::Png}, ImageSize{16'384, 6'103}},
    {"tiny.gif", {ImageFormat::Gif}, ImageSize{6, 5}},
    {"lossy.webp", {ImageFormat::WebP}, ImageSize{5, 3}},
    {"lossless.webp", {ImageFormat::WebP}, ImageSize{5, 3}},
    {"extended.webp", {ImageFormat::WebP}, ImageSize{11, 10}},
    {"tiny.avif", {ImageFormat::Heif, HeifCompression::Av1}, ImageSize{5, 3}},
    {"grid.avif", {ImageFormat::Heif, HeifCompression::Av1}, ImageSize{128, 64}},
    // The primary item is a grid over one 64x64 tile: its own size counts.
    {"hevc.heic", {ImageFormat::Heif, HeifCompression::Hevc}, ImageSize{5, 3}},
    {"tiny.bmp", {ImageFormat::Bmp}, ImageSize{9, 8}},
};

TEST(ImageHeader, ReadsTypeAndSizeOfRealFiles) {
  for (const auto& c : kFixtures) {
    const auto bytes = fixture(c.file);
    EXPECT_EQ(image_header::read_type(bytes), c.type) << c.file;
    EXPECT_EQ(image_header::read_size(bytes), c.size) << c.file;
  }
}

TEST(ImageHeader, EveryPrefixOfARealFileIsReadSafely) {
  // Truncated headers must fail cleanly (the sanitizers watch the reads);
  // a prefix that still holds the size must give the full file's answer.
  for (const auto& c : kFixtures) {
    const auto bytes = fixture(c.file);
    for (std::size_t n = 0; n <= bytes.size(); ++n) {
      const std::string_view prefix(bytes.data(), n);
      const auto type = image_header::read_type(prefix);
      if (type) {
        EXPECT_EQ(*type, c.type) << c.file << " prefix " << n;
      }
      const auto size = image_header::read_size(prefix);
      if (size) {
        EXPECT_EQ(size, c.size) << c.file << " prefix " << n;
      }
    }
  }
}

std::string ftyp(std::string_view major, std::initializer_list<std::string_view> compatible) {
  std::string box;
  const std::uint32_t size = 16 + 4 * static_cast<std::uint32_t>(compatible.size());
  for (int shift = 24; shift >= 0; shift -= 8) box += static_cast<char>((size >> shift) & 0xFF);
  box += "ftyp";
  box += major;
  box += std::string(4, '\0');
  for (auto brand : compatible) box += brand;
  return box;
}

TEST(ImageHeader, HeifCompressionComesFromTheBrands) {
  struct Case {
    std::string bytes;
    std::optional<ImageType> type;
  } cases[] = {
      {ftyp("avif", {"mif1", "miaf"}), ImageType{ImageFormat::Heif, HeifCompression::Av1}},
      {ftyp("avis", {}), ImageType{ImageFormat::Heif, HeifCompression::Av1}},
      {ftyp("heic", {"mif1", "heic"}), ImageType{ImageFormat::Heif, HeifCompression::Hevc}},
      {ftyp("heix", {}), ImageType{ImageFormat::Heif, HeifCompression::Hevc}},
      {ftyp("mif1", {"mif1", "avif"}), ImageType{ImageFormat::Heif, HeifCompression::Av1}},
      {ftyp("mif1", {"heic"}), ImageType{ImageFormat::Heif, HeifCompression::Hevc}},
      {ftyp("jpeg", {"mif1"}), ImageType{ImageFormat::Heif, HeifCompression::Jpeg}},
      {ftyp("mif1", {"miaf"}), ImageType{ImageFormat::Heif, HeifCompression::Unknown}},
      {ftyp("isom", {"iso2", "mp41"}), std::nullopt},  // an MP4 video
      {ftyp("qt  ", {}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(image_header::read_type(c.bytes), c.type) << c.bytes;
}

TEST(ImageHeader, RecognisesOnlyWhatItKnows) {
  const std::string cases[] = {
      "",
      "x",
      "BM",  // too short to hold an information header
      "GIF88a\x01\x00\x01\x00",
      std::string("\x89PNG\r\n\x1a", 7),
      "RIFF\x10\x00\x00\x00WAVEfmt ",
      "<svg xmlns=\"http://www.w3.org/2000/svg\"/>",
  };
  for (const auto& bytes : cases) {
    EXPECT_FALSE(image_header::read_type(bytes).has_value()) << bytes;
    EXPECT_FALSE(image_header::read_size(bytes).has_value()) << bytes;
  }
  EXPECT_EQ(image_header::read_type(std::string("II*\0\x08\0\0\0", 8)),
            ImageType{ImageFormat::Tiff});
  EXPECT_EQ(image_header::read_type(std::string("MM\0*\0\0\0\x08", 8)),
            ImageType{ImageFormat::Tiff});
}

TEST(ImageHeader, JpegSizeNeedsAFrameHeaderBeforeTheImageData) {
  const auto jpeg = fixture("tiny.jpg");
  // Start of scan right after the start of image: no frame header at all.
  const std::string no_frame = std::string("\xFF\xD8\xFF\xDA\x00\x02", 6) + jpeg.substr(2);
  EXPECT_EQ(image_header::read_type(no_frame), ImageType{ImageFormat::Jpeg});
  EXPECT_FALSE(image_header::read_size(no_frame).has_value());
  // Fill bytes before a marker are skipped.
  const std::string filled = std::string("\xFF\xD8\xFF\xFF\xFF", 5) + jpeg.substr(3);
  EXPECT_EQ(image_header::read_size(filled), (ImageSize{7, 4}));
  // Bytes that are not a marker where one must start: malformed.
  const std::string garbage = std::string("\xFF\xD8\xFF\xE0\x00\x04zz", 8) + "junk";
  EXPECT_FALSE(image_header::read_size(garbage).has_value());
}

TEST(ImageHeader, ReadsLargeDeclaredSizes) {
  EXPECT_EQ(image_header::read_size(testing::png_header(16'384, 6'103)),
            (ImageSize{16'384, 6'103}));
  EXPECT_EQ(image_header::read_size(testing::png_header(0xFFFFFFFF, 1)),
            (ImageSize{0xFFFFFFFF, 1}));
  EXPECT_EQ(image_header::read_size(std::string("GIF89a\xFF\xFF\x01\x00", 10)),
            (ImageSize{65'535, 1}));
}

}  // namespace
}  // namespace qm::image_header_test
