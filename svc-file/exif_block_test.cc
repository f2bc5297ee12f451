// The EXIF block finder: one block per picture, the first its container
// holds, whatever follows it; raw profiles in every PNG text chunk; the
// inflate budget of a PNG's texts spent by every stream, however it ends.
#include "svc-file/exif_block.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace qm::svc_file::exif_block_test {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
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

// Small TIFF blocks told apart by their first directory's offset.
std::string tiff(std::uint32_t mark) {
  return std::string("MM\0*", 4) + be32(8 + mark) + std::string(mark, '\0') + be16(0) + be32(0);
}
const std::string kFirst = tiff(0), kSecond = tiff(2);

// What the finder finds, as text; "-" for nothing.
std::string found_in(std::string_view picture) {
  const auto block = exif_block::find_exif_block(bytes_of(picture));
  if (!block) return "-";
  const auto bytes = block->bytes();
  return {bytes.begin(), bytes.end()};
}

// ---- the containers ----

std::string png_chunk(std::string_view type, std::string_view body) {
  return be32(body.size()) + std::string(type) + std::string(body) + be32(0);
}
std::string png(std::string_view chunks) {
  return std::string("\x89PNG\r\n\x1A\n", 8) +
         png_chunk("IHDR", be32(1) + be32(1) + std::string("\x08\x00\x00\x00\x00", 5)) +
         std::string(chunks) + png_chunk("IEND", "");
}

std::string webp_chunk(std::string_view fourcc, std::string_view payload) {
  std::string out = std::string(fourcc) + le32(payload.size()) + std::string(payload);
  if (payload.size() % 2 != 0) out.push_back('\0');
  return out;
}
std::string webp(std::string_view chunks) {
  const std::string body = "WEBP" + webp_chunk("VP8X", std::string(10, '\0')) + std::string(chunks);
  return "RIFF" + le32(body.size()) + body;
}

std::string jpeg_exif(std::string_view block) {
  return "\xFF\xE1" + be16(2 + 6 + block.size()) + std::string("Exif\0\0", 6) + std::string(block);
}
std::string jpeg(std::string_view segments) {
  return "\xFF\xD8" + std::string(segments) + "\xFF\xDA" + be16(2) + "\xFF\xD9";
}

// A raw profile's text: a header, the byte count, the bytes as hexadecimal
// digits in lines of 72.
std::string raw_profile(std::string_view block) {
  const std::string bytes = std::string("Exif\0\0", 6) + std::string(block);
  std::string digits;
  for (const char c : bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto b = static_cast<unsigned char>(c);
    digits += {kHex[b >> 4], kHex[b & 15]};
  }
  std::string text = "\nexif\n" + std::string(8 - std::to_string(bytes.size()).size(), ' ') +
                     std::to_string(bytes.size()) + "\n";
  for (std::size_t i = 0; i < digits.size(); i += 72) text += digits.substr(i, 72) + "\n";
  return text;
}

std::string deflated(std::string_view text) {
  uLongf size = compressBound(text.size());
  std::string out(size, '\0');
  EXPECT_EQ(compress(reinterpret_cast<Bytef*>(out.data()), &size,
                     reinterpret_cast<const Bytef*>(text.data()), text.size()),
            Z_OK);
  out.resize(size);
  return out;
}

constexpr std::string_view kExifKeyword("Raw profile type exif\0", 22);

std::string ztxt(std::string_view compressed) {
  return png_chunk("zTXt",
                   std::string(kExifKeyword) + std::string(1, '\0') + std::string(compressed));
}

struct FindCase {
  std::string name;
  std::string picture;
  std::string expected;
};

TEST(ExifBlock, APictureGivesTheFirstBlockItsContainerHolds) {
  const std::string big(600 * 1024, 'M');
  const std::string damaged = "II*";
  const std::vector<FindCase> cases = {
      {"PNG: the first eXIf chunk", png(png_chunk("eXIf", kFirst) + png_chunk("eXIf", kSecond)),
       kFirst},
      {"PNG: a damaged second eXIf is not read",
       png(png_chunk("eXIf", kFirst) + png_chunk("eXIf", damaged)), kFirst},
      {"PNG: empty eXIf chunks give no block",
       png(png_chunk("eXIf", "") + png_chunk("eXIf", "") + png_chunk("eXIf", kSecond)), kSecond},
      {"PNG: of two large blocks, the first", png(png_chunk("eXIf", big) + png_chunk("eXIf", big)),
       big},
      {"PNG: a block cut to 1 MiB", png(png_chunk("eXIf", big + big)),
       (big + big).substr(0, exif_block::kMaxBlockBytes)},
      {"PNG: a raw profile before the eXIf chunk",
       png(png_chunk("tEXt", std::string(kExifKeyword) + raw_profile(kFirst)) +
           png_chunk("eXIf", kSecond)),
       kFirst},
      {"PNG: a raw profile after the eXIf chunk",
       png(png_chunk("eXIf", kFirst) +
           png_chunk("tEXt", std::string(kExifKeyword) + raw_profile(kSecond))),
       kFirst},
      {"PNG: a profile that does not decode gives no block",
       png(png_chunk("tEXt", std::string(kExifKeyword) + "\nexif\n  99\n00") +
           png_chunk("tEXt", std::string(kExifKeyword) + raw_profile(kSecond))),
       kSecond},
      {"PNG: nothing after the end", png("") + png_chunk("eXIf", kFirst), "-"},
      {"WebP: the first EXIF chunk with a TIFF header",
       webp(webp_chunk("EXIF", "") + webp_chunk("EXIF", "no header") + webp_chunk("EXIF", kFirst) +
            webp_chunk("EXIF", kSecond)),
       kFirst},
      {"WebP: a damaged second block is not read",
       webp(webp_chunk("EXIF", kFirst) + webp_chunk("EXIF", damaged)), kFirst},
      {"JPEG: the first Exif segment", jpeg(jpeg_exif(kFirst) + jpeg_exif(kSecond)), kFirst},
      {"JPEG: none after the scan", "\xFF\xD8\xFF\xDA" + be16(2) + jpeg_exif(kFirst), "-"},
      {"TIFF: the file itself, uncut", kFirst + big + big, kFirst + big + big},
  };
  for (const FindCase& c : cases) {
    const std::string found = found_in(c.picture);
    EXPECT_EQ(found.size(), c.expected.size()) << c.name;
    EXPECT_TRUE(found == c.expected) << c.name;
  }
}

// The profile as an iTXt chunk's text: the compression flag and method, a
// language tag and a translated keyword, then the text.
std::string itxt(std::string_view flag_and_method, std::string_view text) {
  return png_chunk("iTXt", std::string(kExifKeyword) + std::string(flag_and_method) + "en" +
                               std::string(1, '\0') + "Exif" + std::string(1, '\0') +
                               std::string(text));
}

TEST(ExifBlock, RawProfilesAreReadFromEveryTextChunk) {
  const std::string profile = raw_profile(kFirst);
  const std::string app1_keyword("Raw profile type APP1\0", 22);
  const std::vector<FindCase> cases = {
      {"tEXt", png(png_chunk("tEXt", app1_keyword + profile)), kFirst},
      {"zTXt", png(ztxt(deflated(profile))), kFirst},
      {"iTXt", png(itxt(std::string(2, '\0'), profile)), kFirst},
      {"iTXt, compressed", png(itxt(std::string("\x01\x00", 2), deflated(profile))), kFirst},
      {"iTXt of an unknown compression flag", png(itxt(std::string("\x02\x00", 2), profile)), "-"},
      {"iTXt of an unknown method", png(itxt(std::string("\x01\x01", 2), deflated(profile))), "-"},
      {"iTXt without its translated keyword",
       png(png_chunk("iTXt", std::string(kExifKeyword) + std::string(2, '\0') + "en" +
                                 std::string(1, '\0') + "Exif")),
       "-"},
      {"another profile",
       png(png_chunk("tEXt", std::string("Raw profile type iptc\0", 22) + profile)), "-"},
  };
  for (const FindCase& c : cases) EXPECT_EQ(found_in(c.picture), c.expected) << c.name;
}

// Streams that inflate to 1 MiB each and then fail (a wrong checksum, or
// cut before their end) spend the budget of 3 MiB all the same: after
// three, a good compressed profile is no longer inflated; after two it is.
TEST(ExifBlock, EveryInflatedStreamIsChargedToTheBudgetHoweverItEnds) {
  const std::string mebibyte_of_digits(1024 * 1024, '0');
  std::string wrong_checksum = deflated(mebibyte_of_digits);
  wrong_checksum.back() ^= 1;
  std::string cut = deflated(mebibyte_of_digits);
  cut.resize(cut.size() - 4);
  const std::string good = ztxt(deflated(raw_profile(kFirst)));
  for (const std::string& failing : {wrong_checksum, cut}) {
    EXPECT_EQ(found_in(png(ztxt(failing) + ztxt(failing) + good)), kFirst);
    EXPECT_EQ(found_in(png(ztxt(failing) + ztxt(failing) + ztxt(failing) + good)), "-");
  }
  // Streams that end well spend it the same way.
  const std::string clean = deflated(mebibyte_of_digits);
  EXPECT_EQ(found_in(png(ztxt(clean) + ztxt(clean) + ztxt(clean) + good)), "-");
}

// A stream that gives nothing is charged all the same: at least its own
// length (here 1.1 MiB of empty stored blocks, three of which spend the
// budget), and at least a fixed amount however short it is (two thousand
// empty streams spend it too).
TEST(ExifBlock, EveryStreamIsChargedItsLengthAndAMinimumHoweverLittleItGives) {
  const std::string good = ztxt(deflated(raw_profile(kFirst)));
  std::string empty_blocks = "\x78\x01";
  for (std::size_t i = 0; i < 230'000; ++i) empty_blocks += std::string("\0\0\0\xFF\xFF", 5);
  const std::string long_stream = ztxt(empty_blocks);
  EXPECT_EQ(found_in(png(long_stream + long_stream + good)), kFirst);
  EXPECT_EQ(found_in(png(long_stream + long_stream + long_stream + good)), "-");

  std::string few, many;
  for (std::size_t i = 0; i < 2000; ++i) (i < 10 ? few : many) += ztxt("");
  EXPECT_EQ(found_in(png(few + good)), kFirst);
  EXPECT_EQ(found_in(png(few + many + good)), "-");
}

// ---- HEIF ----

std::string box(std::string_view type, std::string_view body) {
  return be32(8 + body.size()) + std::string(type) + std::string(body);
}

// An AVIF file whose one item, of type Exif, holds `item`: an mdat box after
// the meta box, which the item location box points into.
std::string avif_of_item(std::string_view item) {
  const std::string ftyp = box("ftyp", "avif" + be32(0) + "avif");
  const std::string infe =
      box("infe", std::string("\x02\0\0\0", 4) + be16(1) + be16(0) + "Exif" + std::string(1, '\0'));
  const std::string iinf = box("iinf", std::string(4, '\0') + be16(1) + infe);
  auto meta_with = [&](std::size_t item_at) {
    const std::string iloc = box("iloc", std::string(4, '\0') + be16(0x4400) + be16(1) + be16(1) +
                                             be16(0) + be16(1) + be32(item_at) + be32(item.size()));
    return box("meta", std::string(4, '\0') + iinf + iloc);
  };
  const std::size_t item_at = ftyp.size() + meta_with(0).size() + 8;
  return ftyp + meta_with(item_at) + box("mdat", item);
}

// The item's first 4 bytes state where its TIFF header begins, counted from
// their end: the header is read there, at an odd offset as at an even one,
// and nowhere else.
TEST(ExifBlock, AHeifExifItemsTiffHeaderIsWhereItsOffsetSays) {
  const std::string exif("Exif\0\0", 6);
  const std::vector<FindCase> cases = {
      {"after Exif\\0\\0", avif_of_item(be32(6) + exif + kFirst), kFirst},
      {"at once", avif_of_item(be32(0) + kFirst), kFirst},
      {"at an odd offset", avif_of_item(be32(7) + exif + "x" + kFirst), kFirst},
      {"at an odd offset, a byte order mark at an even one before it",
       avif_of_item(be32(9) + exif + "MMM" + kFirst), kFirst},
      {"not where the offset says", avif_of_item(be32(6) + exif + "x" + kFirst), "-"},
      {"an offset past the item", avif_of_item(be32(0xFFFFFFFF) + exif + kFirst), "-"},
      {"too little room for a header", avif_of_item(be32(6) + exif + "MM\0*"), "-"},
      {"no offset at all", avif_of_item("MM\0"), "-"},
  };
  for (const FindCase& c : cases) EXPECT_EQ(found_in(c.picture), c.expected) << c.name;
}

TEST(ExifBlock, ABlockWithoutTheSummaryFieldsOrNoTiffAtAllPrunesToNothing) {
  EXPECT_TRUE(exif_block::prune_to_summary_fields(bytes_of(kFirst)).empty());
  EXPECT_TRUE(exif_block::prune_to_summary_fields(bytes_of("not a TIFF block")).empty());
  // A first directory past the block's end.
  EXPECT_TRUE(
      exif_block::prune_to_summary_fields(bytes_of(std::string("II*\0\x40\0\0\0", 8))).empty());
  EXPECT_TRUE(exif_block::summary_block(bytes_of(png(""))).empty());
}

}  // namespace qm::svc_file::exif_block_test
