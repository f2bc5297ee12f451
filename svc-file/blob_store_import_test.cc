/*
 * Sends files through `import_image_file` and checks what comes back: hash, type and dimensions
 * for an accepted picture, or the kind of the refusal. The fixture supplies a temporary folder, a
 * database connection and `open_store`; its helpers write small files and sparse files of an exact
 * length, and a free function pushes a JPEG's frame header back. Cases sit on both sides of the
 * limits on file size, side length, area and header window. The table tests at the end need no
 * store: they cover error names, reason words and the mapping to MIME types.
 */
#include "svc-file/blob_store_import.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/sha256.h"
#include "svc-file/errors/database.h"
#include "testing/notebook/blob_store.h"
#include "testing/test_support.h"

namespace qm::blob_store_import_test {
namespace {

namespace fs = std::filesystem;
using Kind = ImportFileErrorKind;

// `dir_`, `conn_` and `open_store` come from `BlobNotebook`. The helpers add input files under
// `in`, which keeps them apart from the folder the store writes to.
class ImportFileTest : public ::testing::Test, public testing::BlobNotebook {
 protected:
  // Writes `bytes` to a file of the test folder and answers its path.
  fs::path file_with(std::string_view name, std::string_view bytes) {
    const auto path = dir_ / "in" / name;
    fs::create_directories(path.parent_path());
    testing::write_text(path, bytes);
    return path;
  }

  // A file that starts with `head` and is `size` bytes long (sparse, so big
  // sizes cost no disk).
  fs::path sized_file(std::string_view name, std::string_view head, off_t size) {
    // Writing an empty file first makes sure the `in` folder exists before the sized file is laid
    // down at the same path.
    const auto path = file_with(name, "");
    testing::write_sized_file(path, head, size);
    return path;
  }
};

std::string fixture(std::string_view name) {
  return testing::read_text(testing::image_fixture(name));
}

// A JPEG with comment segments of `comment_bytes` in total inserted after
// its start-of-image marker, which pushes its frame header further back.
std::string jpeg_with_comments(std::size_t comment_bytes) {
  const std::string jpeg = fixture("tiny.jpg");
  std::string out = jpeg.substr(0, 2);
  // A segment's length field has 16 bits and counts its own two bytes, so one comment carries at
  // most 65,533 bytes (65,533 + 2 = 0xFFFF). A request for 65,536 becomes two segments, of 65,533
  // and 3 bytes. The four marker and length bytes of a segment come on top of the requested total.
  while (comment_bytes > 0) {
    const std::size_t n = std::min<std::size_t>(comment_bytes, 65'533);
    const std::size_t length = n + 2;
    out += '\xFF';
    out += '\xFE';
    // JPEG stores the length high byte first: 65,000 comment bytes give 65,002, written as FD EA.
    out += static_cast<char>(length >> 8);
    out += static_cast<char>(length & 0xFF);
    out += std::string(n, 'c');
    comment_bytes -= n;
  }
  return out + jpeg.substr(2);
}

TEST_F(ImportFileTest, ImportsEachAcceptedTypeWithItsSize) {
  struct Case {
    const char* file;
    const char* mime;
    std::uint32_t width, height;
  } cases[] = {
      {"tiny.png", "image/png", 5, 3},          {"tiny.jpg", "image/jpeg", 7, 4},
      {"progressive.jpg", "image/jpeg", 12, 9}, {"tiny.gif", "image/gif", 6, 5},
      {"lossy.webp", "image/webp", 5, 3},       {"lossless.webp", "image/webp", 5, 3},
      {"extended.webp", "image/webp", 11, 10},  {"tiny.avif", "image/avif", 5, 3},
      {"grid.avif", "image/avif", 128, 64},
  };
  // One store serves all the files, so the check on `deduped` below holds only while no two
  // fixtures have the same bytes.
  auto store = open_store();
  for (const auto& c : cases) {
    auto got = blob_store::import_image_file(store, testing::image_fixture(c.file));
    ASSERT_TRUE(got.has_value()) << c.file << ": " << got.error().name();
    const std::string bytes = fixture(c.file);
    EXPECT_EQ(got->hash, sha256_hex(bytes)) << c.file;
    EXPECT_EQ(got->mime, c.mime) << c.file;
    EXPECT_EQ(got->size_bytes, bytes.size()) << c.file;
    EXPECT_EQ(got->width, c.width) << c.file;
    EXPECT_EQ(got->height, c.height) << c.file;
    EXPECT_FALSE(got->deduped) << c.file;
    // The store reads a descriptor from its current position, so an import that left the file
    // positioned after the header it had examined would show up here as a blob without its
    // beginning.
    EXPECT_EQ(blob_store::read_blob(store, got->hash).value(), bytes) << c.file;
  }
}

TEST_F(ImportFileTest, ImportingTheSamePictureTwiceIsDeduped) {
  auto store = open_store();
  const auto path = testing::image_fixture("tiny.png");
  auto first = blob_store::import_image_file(store, path);
  auto second = blob_store::import_image_file(store, path);
  // Both results are needed before either is dereferenced. The first import leaves the row that
  // makes the second one `deduped`, so their order matters.
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(first->hash, second->hash);
  EXPECT_FALSE(first->deduped);
  EXPECT_TRUE(second->deduped);
}

// The outcome follows from the bytes and not from the name. Text gives `SniffFailed` because no
// type is recognised, while BMP, HEIC and TIFF are recognised and then refused with
// `MimeNotAllowed`. A recognised type whose dimensions can't be read within the header window
// counts as `SniffFailed` again.
TEST_F(ImportFileTest, RefusesByContent) {
  struct Case {
    const char* name;
    // The TIFF bytes contain zeros, so that case passes an explicit length of 8; built from the
    // bare literal, the string would end after the three characters `II*`.
    std::string bytes;
    Kind kind;
  } cases[] = {
      {"empty.png", "", Kind::EmptyFile},
      {"one-byte", "x", Kind::SniffFailed},
      {"notes.txt", "just some text, not a picture", Kind::SniffFailed},
      {"tiny.bmp", fixture("tiny.bmp"), Kind::MimeNotAllowed},
      {"hevc.heic", fixture("hevc.heic"), Kind::MimeNotAllowed},
      {"tiff", std::string("II*\0\x08\0\0\0", 8), Kind::MimeNotAllowed},
      // A PNG signature with no header chunk: typed, but no size.
      {"headless.png", std::string("\x89PNG\r\n\x1a\n", 8), Kind::SniffFailed},
      // The frame header lies beyond the first 64 KiB (ImageMagick put a
      // 70,000-byte comment before it).
      {"late-frame.jpg", fixture("late-frame.jpg"), Kind::SniffFailed},
      // Comments of exactly 64 KiB: the window ends inside them.
      {"window-of-comments.jpg", jpeg_with_comments(65'536), Kind::SniffFailed},
      // A real picture one row beyond the area limit.
      {"side-6104.png", fixture("side-6104.png"), Kind::PixelBomb},
  };
  auto store = open_store();
  for (const auto& c : cases) {
    auto got = blob_store::import_image_file(store, file_with(c.name, c.bytes));
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().kind, c.kind) << c.name << ": " << got.error().name();
  }
  // A refused file must leave no row behind, whichever check turned it away.
  EXPECT_EQ(testing::query_text(conn_, "SELECT count(*) FROM blobs"), "0");
}

// The marker takes 2 bytes and the single comment segment 4 + 65,000, so the rest of the JPEG
// starts at offset 65,006. That leaves 530 bytes of the 65,536-byte window for the segments up to
// the frame header.
TEST_F(ImportFileTest, FrameHeaderJustInsideTheHeaderWindowIsRead) {
  auto store = open_store();
  // SOI, the comments and the segments before the frame header stay inside 64 KiB.
  auto got = blob_store::import_image_file(
      store, file_with("early-frame.jpg", jpeg_with_comments(65'000)));
  ASSERT_TRUE(got.has_value()) << got.error().name();
  EXPECT_EQ(got->width, 7u);
  EXPECT_EQ(got->height, 4u);
}

// A real picture at the area limit, at the widest side allowed, goes in whole.
TEST_F(ImportFileTest, RealPictureAtTheAreaLimitIsImported) {
  auto store = open_store();
  auto got = blob_store::import_image_file(store, testing::image_fixture("side-6103.png"));
  ASSERT_TRUE(got.has_value()) << got.error().name();
  EXPECT_EQ(got->mime, "image/png");
  EXPECT_EQ(got->width, 16'384u);
  EXPECT_EQ(got->height, 6'103u);
  EXPECT_EQ(blob_store::read_blob(store, got->hash).value(), fixture("side-6103.png"));
}

TEST_F(ImportFileTest, FileSizeLimitIsInclusive) {
  auto store = open_store();
  // Dimensions of 100 by 100 are far below the pixel limits, so the file's length alone decides.
  // What follows the header is a hole that reads as zeros, and the accepted case shows that the
  // import does not check the picture data.
  const auto head = testing::png_header(100, 100);
  auto at_limit = blob_store::import_image_file(
      store, sized_file("limit.png", head, blob_store::kMaxImportBytes));
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().name();
  EXPECT_EQ(at_limit->size_bytes, 52'428'800u);

  auto over = blob_store::import_image_file(
      store, sized_file("over.png", head, blob_store::kMaxImportBytes + 1));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, Kind::FileTooLarge);
}

// Side and area are limited separately: 16,385 by 1 has few pixels and fails on its side, while
// 16,384 by 6,104 has legal sides and fails on its area. A zero side is refused with the same
// kind. In the last row a product kept in 32 bits would wrap around to 1 and look like a tiny
// picture.
TEST_F(ImportFileTest, PixelLimits) {
  struct Case {
    std::uint32_t width, height;
    bool accepted;
  } cases[] = {
      {16'384, 6'103, true},   // 99,991,552 pixels
      {16'384, 6'104, false},  // 100,007,936 pixels
      {6'103, 16'384, true},
      {6'104, 16'384, false},
      {10'000, 10'000, true},  // exactly 100,000,000
      {16'385, 1, false},
      {1, 16'385, false},
      {16'384, 1, true},
      {1, 1, true},
      {0, 5, false},
      {5, 0, false},
      {0xFFFFFFFF, 0xFFFFFFFF, false},
  };
  auto store = open_store();
  for (const auto& c : cases) {
    const auto name = std::to_string(c.width) + "x" + std::to_string(c.height) + ".png";
    auto got = blob_store::import_image_file(
        store, file_with(name, testing::png_header(c.width, c.height)));
    if (c.accepted) {
      ASSERT_TRUE(got.has_value()) << name << ": " << got.error().name();
      EXPECT_EQ(got->width, c.width);
      EXPECT_EQ(got->height, c.height);
    } else {
      ASSERT_FALSE(got.has_value()) << name;
      EXPECT_EQ(got.error().kind, Kind::PixelBomb) << name;
    }
  }
}

TEST_F(ImportFileTest, RefusesWhatIsNotAPlainFileWithoutWaiting) {
  fs::create_directories(dir_ / "folder");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  // Links are judged by what they lead to: the one to a folder gives `NotRegularFile` and the one
  // to nothing gives `NotFound`, so neither gives `SymlinkRejected`.
  fs::create_symlink(dir_ / "folder", dir_ / "link-to-folder");
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");

  // A listening Unix socket: opening it fails, which is an I/O refusal.
  const auto socket_path = dir_ / "sock";
  // Kept in a variable so that the socket goes on listening until the test ends.
  const UniqueFd sock = testing::listening_unix_socket(socket_path);
  ASSERT_TRUE(sock);

  struct Case {
    fs::path path;
    Kind kind;
  } cases[] = {
      {dir_ / "folder", Kind::NotRegularFile},
      {dir_ / "fifo", Kind::NotRegularFile},
      {dir_ / "link-to-folder", Kind::NotRegularFile},
      {"/dev/null", Kind::NotRegularFile},
      {dir_ / "absent.png", Kind::NotFound},
      {dir_ / "dangling", Kind::NotFound},
      {socket_path, Kind::Io},
  };
  auto store = open_store();
  for (const auto& c : cases) {
    auto opened = blob_store::open_import_file(c.path);
    ASSERT_FALSE(opened.has_value()) << c.path;
    EXPECT_EQ(opened.error().kind, c.kind) << c.path << ": " << opened.error().name();
    // The import has to pass on the refusal of `open_import_file` unchanged, so both calls are
    // held to the same expected kind.
    auto imported = blob_store::import_image_file(store, c.path);
    ASSERT_FALSE(imported.has_value()) << c.path;
    EXPECT_EQ(imported.error().kind, c.kind) << c.path << ": " << imported.error().name();
  }
}

// The link's name has no extension, which also shows that the type comes from the content.
TEST_F(ImportFileTest, LinkToAPlainFileImportsTheFile) {
  fs::create_symlink(testing::image_fixture("tiny.gif"), dir_ / "picture");
  auto got = blob_store::import_image_file(open_store(), dir_ / "picture");
  ASSERT_TRUE(got.has_value()) << got.error().name();
  EXPECT_EQ(got->mime, "image/gif");
}

TEST_F(ImportFileTest, PathsAreBytes) {
  // A name that is not valid UTF-8 reaches the file system unchanged.
  const fs::path odd = dir_ / std::string("caf\xE9 \xFF.png");
  testing::write_text(odd, fixture("tiny.png"));
  auto got = blob_store::import_image_file(open_store(), odd);
  ASSERT_TRUE(got.has_value()) << got.error().name();
  EXPECT_EQ(got->mime, "image/png");
}

// The picture itself passes the checks, and the failure comes from `put`. The store's own error
// stays available in `service`, while the reason word gives nothing away beyond "io_error".
TEST_F(ImportFileTest, StoringFailureIsAServiceError) {
  auto got = blob_store::import_image_file(open_store(/*read_only=*/true),
                                           testing::image_fixture("tiny.png"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, Kind::Service);
  ASSERT_TRUE(got.error().service.has_value());
  EXPECT_TRUE(got.error().service->is<svc_error::ReadOnlyBundle>());
  EXPECT_EQ(got.error().reason(), "io_error");
}

// Built from the kind alone, even the `Service` error has an empty `service` member, so `name` and
// `reason` must work without looking into it.
TEST(ImportFileError, NamesAndReasonWords) {
  struct Case {
    Kind kind;
    std::string_view name;
    std::string_view reason;
  } cases[] = {
      {Kind::SymlinkRejected, "SymlinkRejected", "symlink_rejected"},
      {Kind::NotFound, "NotFound", "not_found"},
      {Kind::NotRegularFile, "NotRegularFile", "not_regular_file"},
      {Kind::EmptyFile, "EmptyFile", "empty_file"},
      {Kind::FileTooLarge, "FileTooLarge", "file_too_large"},
      {Kind::SniffFailed, "SniffFailed", "sniff_failed"},
      {Kind::MimeNotAllowed, "MimeNotAllowed", "mime_not_allowed"},
      {Kind::PixelBomb, "PixelBomb", "pixel_bomb"},
      {Kind::Io, "Io", "io_error"},
      {Kind::Service, "Service", "io_error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ImportFileError(c.kind).name(), c.name);
    EXPECT_EQ(ImportFileError(c.kind).reason(), c.reason);
  }
}

// HEIC and AVIF share a container format, so the HEIC case fails unless the compression is looked
// at as well. Recognised but refused types give the same empty answer as plain text.
TEST(SniffImageMime, AnswersOnlyTheAcceptedTypes) {
  struct Case {
    std::string bytes;
    std::optional<std::string_view> mime;
  } cases[] = {
      {fixture("tiny.png"), "image/png"},   {fixture("progressive.jpg"), "image/jpeg"},
      {fixture("tiny.gif"), "image/gif"},   {fixture("lossless.webp"), "image/webp"},
      {fixture("tiny.avif"), "image/avif"}, {fixture("hevc.heic"), std::nullopt},
      {fixture("tiny.bmp"), std::nullopt},  {"", std::nullopt},
      {"plain text", std::nullopt},
  };
  for (const auto& c : cases) {
    // The message prints just the first 16 bytes, to keep whole binary images out of the test
    // output; `substr` also accepts the empty string here.
    EXPECT_EQ(blob_store::sniff_image_mime(c.bytes), c.mime) << c.bytes.substr(0, 16);
  }
}

TEST(ImageTypeMime, TheFiveTypes) {
  using F = ImageFormat;
  using C = HeifCompression;
  EXPECT_EQ(blob_store::image_type_mime({F::Png}), "image/png");
  EXPECT_EQ(blob_store::image_type_mime({F::Jpeg}), "image/jpeg");
  EXPECT_EQ(blob_store::image_type_mime({F::Gif}), "image/gif");
  EXPECT_EQ(blob_store::image_type_mime({F::WebP}), "image/webp");
  EXPECT_EQ(blob_store::image_type_mime({F::Heif, C::Av1}), "image/avif");
  // Compression decides for HEIF alone: AV1 is accepted above, and an unknown compression must be
  // refused and not taken for AVIF.
  for (const ImageType other :
       {ImageType{F::Heif, C::Hevc}, ImageType{F::Heif, C::Jpeg}, ImageType{F::Heif, C::Unknown},
        ImageType{F::Bmp}, ImageType{F::Tiff}}) {
    EXPECT_EQ(blob_store::image_type_mime(other), std::nullopt);
  }
}

}  // namespace
}  // namespace qm::blob_store_import_test
