// The EXIF summary of a picture: the fixtures of api-host/testdata/exif
// (made by ImageMagick, cwebp and avifenc, tagged by exiftool, crafted
// byte by byte by make_variants.py) checked against what `exiftool -n -json`
// reads from them, and a table of field values written into a JPEG with
// exiv2 one case at a time.
#include "api-host/tag_sync_exif.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <exiv2/exiv2.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "svc-file/exif_block.h"
#include "testing/peak_memory.h"
#include "testing/test_support.h"

namespace qm::tag_sync {
namespace {

namespace fs = std::filesystem;

fs::path fixture(std::string_view name) {
  return fs::path(testing::source_dir()) / "api-host/testdata/exif" / name;
}

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

ExifSummary summary_of_file(std::string_view name) {
  return extract_exif_summary(read_bytes(fixture(name)));
}

const CaptureTime kTenUtc{"2021-06-01T10:00:00Z", 1622541600};
const CaptureTime kNoonUtc{"2021-06-01T12:00:00Z", 1622548800};
const GeoPosition kSydney{-33.5, 151.25};

// ---- the fixtures, against exiftool ----

// What exiftool reads from a file, numbers as numbers.
nlohmann::json exiftool_fields(const fs::path& path) {
  const testing::ProgramRun run =
      testing::run_program({"exiftool", "-n", "-json", "-DateTimeOriginal", "-OffsetTimeOriginal",
                            "-Composite:GPSLatitude", "-Composite:GPSLongitude", "-EXIF:Make",
                            "-EXIF:Model", path.string()});
  EXPECT_EQ(run.status, 0);
  return nlohmann::json::parse(run.out).at(0);
}

class TaggedFixture : public ::testing::TestWithParam<std::string> {};

TEST_P(TaggedFixture, ReadsWhenWhereAndWhichCameraAsExiftoolDoes) {
  const nlohmann::json oracle = exiftool_fields(fixture(GetParam()));
  ASSERT_EQ(oracle.at("DateTimeOriginal"), "2021:06:01 12:00:00");
  ASSERT_EQ(oracle.at("OffsetTimeOriginal"), "+02:00");
  ASSERT_EQ(oracle.at("Make"), "Examplecam");
  ASSERT_EQ(oracle.at("Model"), "Fieldbook 7");

  const ExifSummary summary = summary_of_file(GetParam());
  EXPECT_EQ(summary.capture, kTenUtc);
  ASSERT_TRUE(summary.position);
  EXPECT_DOUBLE_EQ(summary.position->lat, oracle.at("GPSLatitude").get<double>());
  EXPECT_DOUBLE_EQ(summary.position->lon, oracle.at("GPSLongitude").get<double>());
  EXPECT_EQ(summary.position, kSydney);
  EXPECT_EQ(summary.camera, "Examplecam Fieldbook 7");
}

// A raw profile in a compressed international text chunk, Exif and GPS
// pointers of the types SLONG and IFD (exiftool reads no uncompressed raw
// profile of an international text: raw_itxt.png is checked below), and an
// AVIF Exif item whose TIFF header lies at the odd offset it states.
INSTANTIATE_TEST_SUITE_P(OtherWriters, TaggedFixture,
                         ::testing::Values("raw_itxt_z.png", "slong.jpg", "ifd_type.jpg",
                                           "odd_offset.avif"),
                         [](const auto& info) { return fs::path(info.param).stem().string(); });

INSTANTIATE_TEST_SUITE_P(EachFormat, TaggedFixture,
                         ::testing::Values("photo.jpg", "photo.png", "photo.webp", "photo.avif",
                                           "photo.tif"),
                         [](const auto& info) {
                           return fs::path(info.param).extension().string().substr(1);
                         });

TEST(ExifSummary, CraftedFixturesFollowTheFieldRules) {
  // DateTimeOriginal of another type lets DateTimeDigitized in.
  EXPECT_EQ(summary_of_file("dto_long.jpg").capture, kNoonUtc);
  EXPECT_EQ(summary_of_file("dto_long.jpg").position, kSydney);
  // Four rationals, or a zero denominator: no position; the rest stays.
  EXPECT_EQ(summary_of_file("gps_four.jpg").position, std::nullopt);
  EXPECT_EQ(summary_of_file("gps_four.jpg").capture, kTenUtc);
  EXPECT_EQ(summary_of_file("gps_zero_den.jpg").position, std::nullopt);
  EXPECT_EQ(summary_of_file("gps_zero_den.jpg").camera, "Examplecam Fieldbook 7");
  // An offset that is no offset is ignored: the time is taken as UTC.
  EXPECT_EQ(summary_of_file("bad_offset.jpg").capture, kNoonUtc);
}

TEST(ExifSummary, APictureWithoutExifOrNoPictureAtAllHasNoFields) {
  EXPECT_EQ(summary_of_file("plain.jpg"), ExifSummary{});
  EXPECT_EQ(summary_of_file("make_fixtures.sh"), ExifSummary{});
  EXPECT_EQ(extract_exif_summary({}), ExifSummary{});
}

// ---- every container, against the whole-file reader ----

struct PictureCase {
  std::string path;  // under the fixtures, or absolute
  ExifSummary expected;
};

const ExifSummary kTagged{kTenUtc, kSydney, "Examplecam Fieldbook 7"};

// photo.png with a chunk of `type` holding `body` before its end.
std::vector<std::uint8_t> png_with_chunk_before_end(std::string_view type, std::string_view body) {
  std::vector<std::uint8_t> png = read_bytes(fixture("photo.png"));
  const std::size_t end = png.size() - 12;  // the IEND chunk
  std::string chunk;
  for (int shift = 24; shift >= 0; shift -= 8) chunk += static_cast<char>(body.size() >> shift);
  chunk += std::string(type) + std::string(body) + std::string(4, '\0');
  png.insert(png.begin() + static_cast<std::ptrdiff_t>(end), chunk.begin(), chunk.end());
  return png;
}

// A picture gives its first block: a second one, however damaged (here a
// TIFF header naming its first directory past its end, which exiv2
// refuses), takes nothing from it.
TEST(ExifSummary, ADamagedSecondBlockTakesNothingFromTheFirst) {
  const std::string damaged("II*\0\xFF\xFF\xFF\x7F", 8);
  EXPECT_EQ(extract_exif_summary(png_with_chunk_before_end("eXIf", damaged)), kTagged);
  EXPECT_EQ(extract_exif_summary(png_with_chunk_before_end("eXIf", "")), kTagged);
  EXPECT_EQ(exif_summary_of_block(
                std::span(reinterpret_cast<const std::uint8_t*>(damaged.data()), damaged.size())),
            ExifSummary{});
}

// Each picture's summary as the reader that handed exiv2 the whole file gave
// it (a system picture's row counts where the system has it), but for the
// rows marked: there the whole-file reader gave nothing, refusing a file cut
// after its EXIF block, a bit-flipped AVIF and heif-enc's HEIF.
TEST(ExifSummary, EveryContainerGivesTheFieldsOfTheWholeFileReader) {
  const std::vector<PictureCase> cases = {
      {"photo.jpg", kTagged},
      {"photo.png", kTagged},
      {"photo.webp", kTagged},
      {"photo.avif", kTagged},
      {"photo.tif", kTagged},
      {"photo.heic", kTagged},  // the whole-file reader: nothing
      {"packets.jpg", kTagged},
      {"packets.tif", kTagged},
      {"raw_ztxt.png", kTagged},
      {"raw_text.png", kTagged},
      {"raw_itxt.png", kTagged},
      {"raw_itxt_z.png", kTagged},
      {"slong.jpg", kTagged},
      {"ifd_type.jpg", kTagged},
      {"both.png", {kTenUtc, kSydney, "Othercam Fieldbook 7"}},
      {"prefixed.webp", kTagged},
      {"lower.webp", kTagged},
      {"bad_offset.jpg", {kNoonUtc, kSydney, "Examplecam Fieldbook 7"}},
      {"dto_long.jpg", {kNoonUtc, kSydney, "Examplecam Fieldbook 7"}},
      {"gps_four.jpg", {kTenUtc, std::nullopt, "Examplecam Fieldbook 7"}},
      {"gps_zero_den.jpg", {kTenUtc, std::nullopt, "Examplecam Fieldbook 7"}},
      {"plain.jpg", {}},
      {"cut_photo.jpg", kTagged},  // the whole-file reader: nothing
      {"cut_photo.png", {}},
      {"cut_photo.webp", {}},
      {"cut_photo.avif", {}},
      {"cut_photo.tif", {std::nullopt, std::nullopt, "Examplecam Fieldbook 7"}},
      {"flip_photo.jpg", {}},
      {"flip_photo.png", kTagged},
      {"flip_photo.webp", {}},
      {"flip_photo.avif", {kTenUtc, std::nullopt, "Ezamplecam FieldboOk 7"}},  // the same
      {"flip_photo.tif",
       {std::nullopt, GeoPosition{-0.51610541727672032, 151.25}, "Examplecam Fieldbook 7"}},
      {"/usr/lib/google-cloud-sdk/platform/google_appengine/google/appengine/tools/java/jetty12/"
       "jetty-home/modules/demo.d/root/images/jetty-pic.png",
       {CaptureTime{"2016-02-18T13:06:17Z", 1455800777},
        GeoPosition{44.00548666666667, 8.1726288888888892}, "Sony E6653"}},
  };
  for (const PictureCase& c : cases) {
    const fs::path path = c.path.starts_with("/") ? fs::path(c.path) : fixture(c.path);
    if (!fs::exists(path)) continue;  // a system picture this system lacks
    const ExifSummary got = extract_exif_summary(read_bytes(path));
    EXPECT_EQ(got, c.expected) << c.path << " " << (got.capture ? got.capture->iso8601 : "-") << " "
                               << (got.position ? std::to_string(got.position->lat) : "-") << " "
                               << got.camera.value_or("-");
  }
}

// The block handed on is pruned to the summary's fields: an XMP packet,
// IPTC records and a Photoshop resource reach no parser, and no other
// field is there.
TEST(ExifSummary, TheBlockHandedOnHoldsOnlyTheSummaryFields) {
  const std::vector<std::uint8_t> block =
      exif_block::summary_block(read_bytes(fixture("packets.tif")));
  ASSERT_FALSE(block.empty());
  Exiv2::ExifData exif;
  Exiv2::ExifParser::decode(exif, block.data(), static_cast<std::uint32_t>(block.size()));
  for (const std::uint16_t tag : {0x02BC, 0x83BB, 0x8649}) {
    EXPECT_EQ(exif.findKey(Exiv2::ExifKey(tag, "Image")), exif.end()) << tag;
  }
  const std::vector<std::string> kept = {"Exif.Image.Make",
                                         "Exif.Image.Model",
                                         "Exif.Image.ExifTag",
                                         "Exif.Image.GPSTag",
                                         "Exif.Photo.DateTimeOriginal",
                                         "Exif.Photo.OffsetTimeOriginal",
                                         "Exif.GPSInfo.GPSLatitudeRef",
                                         "Exif.GPSInfo.GPSLatitude",
                                         "Exif.GPSInfo.GPSLongitudeRef",
                                         "Exif.GPSInfo.GPSLongitude"};
  std::size_t with_values = 0;
  for (const Exiv2::Exifdatum& field : exif) {
    if (field.count() == 0) continue;
    ++with_values;
    EXPECT_NE(std::find(kept.begin(), kept.end(), field.key()), kept.end()) << field.key();
  }
  EXPECT_EQ(with_values, kept.size());
}

// photo.avif followed by `bytes` of boxes each holding the next, 8 bytes
// apart (the shape whose every level the whole-file reader buffered).
std::vector<std::uint8_t> nested_box_avif(std::size_t bytes) {
  std::vector<std::uint8_t> out = read_bytes(fixture("photo.avif"));
  const std::size_t levels = bytes / 8;
  for (std::size_t level = 0; level < levels; ++level) {
    const std::size_t size = (levels - level) * 8;
    out.insert(out.end(),
               {static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
                static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size), 'm', 'e',
                't', 'a'});
  }
  return out;
}

// Read in a child whose address space is capped at 1 GiB: the whole-file
// reader needed tens of gigabytes for this file.
TEST(ExifSummary, ANestedBoxAvifOfOneMebibyteIsReadUnderOneGibibyte) {
  if (testing::kSanitizedBuild) {
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the cap";
  }
  const std::vector<std::uint8_t> avif = nested_box_avif(std::size_t{1} << 20);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit cap{std::size_t{1} << 30, std::size_t{1} << 30};
    int code = 3;
    if (::setrlimit(RLIMIT_AS, &cap) == 0) {
      try {
        code = extract_exif_summary(avif) == kTagged ? 0 : 1;
      } catch (...) {
        code = 2;
      }
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: other fields, 2: raised, 3: no cap";
}

// Cut and bit-flipped fixtures, and seeded mutations of every tagged
// fixture: each gives a summary or raises out of the reader (which the
// capture answers "exif_parser_panicked"); none may crash.
TEST(ExifSummary, DamagedPicturesNeverCrashTheReader) {
  std::mt19937 random(40);
  int raised = 0;
  for (const std::string_view ext : {"jpg", "png", "webp", "avif", "tif"}) {
    for (const std::string_view name : {"cut_photo.", "flip_photo.", "photo."}) {
      const std::vector<std::uint8_t> original =
          read_bytes(fixture(std::string(name) + std::string(ext)));
      ASSERT_FALSE(original.empty());
      for (int round = 0; round < 60; ++round) {
        std::vector<std::uint8_t> bytes = original;
        if (round % 3 == 0) bytes.resize(random() % bytes.size());
        const int flips = 1 + static_cast<int>(random() % 8);
        for (int i = 0; i < flips && !bytes.empty(); ++i) {
          bytes[random() % bytes.size()] ^= static_cast<std::uint8_t>(1U << (random() % 8));
        }
        try {
          const ExifSummary summary = extract_exif_summary(bytes);
          if (summary.camera) {
            EXPECT_LE(summary.camera->size(), 4 * kMaxCameraChars);
          }
        } catch (...) {
          ++raised;
        }
      }
    }
  }
  RecordProperty("raised", raised);
}

// ---- the field rules, one JPEG per case ----

// The fields of one case, as exiv2 writes them.
struct Field {
  std::string key;  // "Exif.Photo.DateTimeOriginal"
  Exiv2::TypeId type;
  std::string value;  // exiv2's text form of the value
};

// plain.jpg with exactly these EXIF fields.
std::vector<std::uint8_t> jpeg_with(const std::vector<Field>& fields) {
  const std::vector<std::uint8_t> plain = read_bytes(fixture("plain.jpg"));
  auto image = Exiv2::ImageFactory::open(plain.data(), static_cast<long>(plain.size()));
  Exiv2::ExifData exif;
  for (const Field& f : fields) {
    auto value = Exiv2::Value::create(f.type);
    value->read(f.value);
    exif.add(Exiv2::ExifKey(f.key), value.get());
  }
  image->setExifData(exif);
  image->writeMetadata();
  Exiv2::BasicIo& io = image->io();
  io.seek(0, Exiv2::BasicIo::beg);
  const Exiv2::DataBuf buf = io.read(static_cast<long>(io.size()));
  return {buf.pData_, buf.pData_ + buf.size_};
}

Field ascii(std::string key, std::string value) {
  return {std::move(key), Exiv2::asciiString, std::move(value)};
}
Field original(std::string value) { return ascii("Exif.Photo.DateTimeOriginal", std::move(value)); }
Field digitized(std::string value) {
  return ascii("Exif.Photo.DateTimeDigitized", std::move(value));
}
Field urational(std::string key, std::string value) {
  return {std::move(key), Exiv2::unsignedRational, std::move(value)};
}

struct TimeCase {
  std::string name;
  std::vector<Field> fields;
  std::optional<CaptureTime> expected;
};

TEST(ExifSummary, CaptureTimeTable) {
  const std::vector<TimeCase> cases = {
      {"offset east",
       {original("2021:06:01 12:00:00"), ascii("Exif.Photo.OffsetTimeOriginal", "+02:00")},
       kTenUtc},
      {"no offset", {original("2021:06:01 12:00:00")}, kNoonUtc},
      {"offset west",
       {original("2021:06:01 12:00:00"), ascii("Exif.Photo.OffsetTimeOriginal", "-05:30")},
       CaptureTime{"2021-06-01T17:30:00Z", 1622568600}},
      {"offset across midnight",
       {original("2021:01:01 01:00:00"), ascii("Exif.Photo.OffsetTimeOriginal", "+02:00")},
       CaptureTime{"2020-12-31T23:00:00Z", 1609455600}},
      {"unparseable offset ignored",
       {original("2021:06:01 12:00:00"), ascii("Exif.Photo.OffsetTimeOriginal", "+2:00")},
       kNoonUtc},
      {"not a leap year", {original("2021:02:29 10:00:00")}, std::nullopt},
      {"leap year",
       {original("2020:02:29 10:00:00")},
       CaptureTime{"2020-02-29T10:00:00Z", 1582970400}},
      {"century not a leap year", {original("1900:02:29 10:00:00")}, std::nullopt},
      {"the epoch itself", {original("1970:01:01 00:00:00")}, std::nullopt},
      {"one second after the epoch",
       {original("1970:01:01 00:00:01")},
       CaptureTime{"1970-01-01T00:00:01Z", 1}},
      {"before the epoch once offset",
       {original("1970:01:01 01:00:00"), ascii("Exif.Photo.OffsetTimeOriginal", "+02:00")},
       std::nullopt},
      {"hour 24", {original("2021:06:01 24:00:00")}, std::nullopt},
      {"second 60", {original("2021:06:01 12:00:60")}, std::nullopt},
      {"month 13", {original("2021:13:01 12:00:00")}, std::nullopt},
      {"day 31 of April", {original("2021:04:31 12:00:00")}, std::nullopt},
      {"blanks and colons",
       {original("    :  :     :  :  "), digitized("2021:06:01 12:00:00")},
       std::nullopt},
      {"unparseable original, valid digitized",
       {original("June 1st 2021 noon"), digitized("2021:06:01 12:00:00")},
       std::nullopt},
      {"too short", {original("2021:06:01 12:00")}, std::nullopt},
      {"trailing text after 19 characters", {original("2021:06:01 12:00:00.123")}, kNoonUtc},
      {"wrong-typed original lets digitized in",
       {{"Exif.Photo.DateTimeOriginal", Exiv2::unsignedLong, "1622548800"},
        digitized("2021:06:01 12:00:00"),
        ascii("Exif.Photo.OffsetTimeDigitized", "+02:00")},
       kTenUtc},
      {"digitized takes its own offset",
       {digitized("2021:06:01 12:00:00"), ascii("Exif.Photo.OffsetTimeOriginal", "+02:00")},
       kNoonUtc},
      {"DateTime is not used", {ascii("Exif.Image.DateTime", "2021:06:01 12:00:00")}, std::nullopt},
  };
  for (const TimeCase& c : cases) {
    EXPECT_EQ(extract_exif_summary(jpeg_with(c.fields)).capture, c.expected) << c.name;
  }
}

std::vector<Field> gps(std::string lat_ref, std::string lat, std::string lon_ref, std::string lon) {
  std::vector<Field> fields;
  if (!lat_ref.empty()) fields.push_back(ascii("Exif.GPSInfo.GPSLatitudeRef", lat_ref));
  if (!lat.empty()) fields.push_back(urational("Exif.GPSInfo.GPSLatitude", lat));
  if (!lon_ref.empty()) fields.push_back(ascii("Exif.GPSInfo.GPSLongitudeRef", lon_ref));
  if (!lon.empty()) fields.push_back(urational("Exif.GPSInfo.GPSLongitude", lon));
  return fields;
}

struct GeoCase {
  std::string name;
  std::vector<Field> fields;
  std::optional<GeoPosition> expected;
};

TEST(ExifSummary, PositionTable) {
  const std::vector<GeoCase> cases = {
      {"lower-case south", gps("s", "33/1 30/1 0/1", "E", "151/1 15/1"), kSydney},
      {"north and west", gps("N", "51/1 30/1 36/1", "w", "0/1 7/1 30/1"),
       GeoPosition{51.51, -0.125}},
      {"one rational", gps("N", "12/1", "E", "3/2"), GeoPosition{12, 1.5}},
      {"91 degrees", gps("N", "91/1", "E", "151/1"), std::nullopt},
      {"exactly 90 degrees", gps("S", "90/1", "E", "180/1"), GeoPosition{-90, 180}},
      {"181 degrees east", gps("N", "1/1", "E", "181/1"), std::nullopt},
      {"zero denominator", gps("S", "33/1 30/0", "E", "151/1"), std::nullopt},
      {"four rationals", gps("S", "33/1 30/1 0/1 0/1", "E", "151/1"), std::nullopt},
      {"missing longitude", gps("S", "33/1 30/1", "", ""), std::nullopt},
      {"missing longitude reference", gps("S", "33/1 30/1", "", "151/1"), std::nullopt},
      {"unknown reference letter", gps("X", "33/1", "E", "151/1"), std::nullopt},
      {"empty reference", gps("", "33/1", "E", "151/1"), std::nullopt},
      {"signed rationals",
       {ascii("Exif.GPSInfo.GPSLatitudeRef", "N"),
        {"Exif.GPSInfo.GPSLatitude", Exiv2::signedRational, "33/1"},
        ascii("Exif.GPSInfo.GPSLongitudeRef", "E"),
        urational("Exif.GPSInfo.GPSLongitude", "151/1")},
       std::nullopt},
  };
  for (const GeoCase& c : cases) {
    const auto position = extract_exif_summary(jpeg_with(c.fields)).position;
    ASSERT_EQ(position.has_value(), c.expected.has_value()) << c.name;
    if (!position) continue;
    EXPECT_NEAR(position->lat, c.expected->lat, 1e-9) << c.name;
    EXPECT_NEAR(position->lon, c.expected->lon, 1e-9) << c.name;
  }
}

struct CameraCase {
  std::string name;
  std::optional<std::string> make;
  std::optional<std::string> model;
  std::optional<std::string> expected;
};

TEST(ExifSummary, CameraTable) {
  const std::string long_model(1200, 'x');
  const std::vector<CameraCase> cases = {
      {"model starts with the make", "Examplecam", "Examplecam Z9", "Examplecam Z9"},
      {"in another letter case", "EXAMPLECAM", "examplecam z9", "examplecam z9"},
      {"make and model", "Example Optics Corporation", "Fieldbook 7",
       "Example Optics Corporation Fieldbook 7"},
      {"model alone", std::nullopt, "Fieldbook 7", "Fieldbook 7"},
      {"make alone", "Examplecam", std::nullopt, "Examplecam"},
      {"make of spaces, no model", "     ", std::nullopt, std::nullopt},
      {"make of spaces and a model", "   ", "Fieldbook 7", "Fieldbook 7"},
      {"neither", std::nullopt, std::nullopt, std::nullopt},
      {"trimmed", "  Examplecam ", " Fieldbook 7  ", "Examplecam Fieldbook 7"},
      {"control characters removed",
       "Example\x01"
       "cam",
       "Field\x7f"
       "book",
       "Examplecam Fieldbook"},
      {"ill-formed bytes replaced", "Caf\xe9", std::nullopt, "Caf\xef\xbf\xbd"},
      {"a model of 1,200 characters", std::nullopt, long_model, long_model.substr(0, 1000)},
  };
  for (const CameraCase& c : cases) {
    EXPECT_EQ(camera_text(c.make, c.model), c.expected) << c.name;
    std::vector<Field> fields;
    if (c.make) fields.push_back(ascii("Exif.Image.Make", *c.make));
    if (c.model) fields.push_back(ascii("Exif.Image.Model", *c.model));
    EXPECT_EQ(extract_exif_summary(jpeg_with(fields)).camera, c.expected) << c.name << " (JPEG)";
  }
}

TEST(ExifSummary, TheCameraIsCutToAThousandCharactersNotBytes) {
  std::string model;
  for (int i = 0; i < 1200; ++i) model += "\xc3\xa9";  // é
  const auto camera = camera_text(std::nullopt, model);
  ASSERT_TRUE(camera);
  EXPECT_EQ(camera->size(), 2000u);
}

TEST(ExifSummary, ATypedButEmptyTextIsNoText) {
  // A Model of the ASCII type holding only a NUL: no camera.
  EXPECT_EQ(extract_exif_summary(jpeg_with({ascii("Exif.Image.Model", "")})).camera, std::nullopt);
  // A Model of another type: no camera, whatever it holds.
  EXPECT_EQ(extract_exif_summary(
                jpeg_with({{"Exif.Image.Model", Exiv2::undefined, "70 105 101 108 100"}}))
                .camera,
            std::nullopt);
}

}  // namespace
}  // namespace qm::tag_sync
