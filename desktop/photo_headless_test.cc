// Process-level tests of the photo commands: the real `quillmark --headless`
// on real notebooks, pictures made by real encoders (ImageMagick, cwebp,
// avifenc; the PNGs past ImageMagick's own size policy by Python's zlib),
// drops and dialog answers given as the runner's window events, and the
// bytes read back compared with the file as Python reads it.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/notebook/sql.h"
#include "testing/process/headless.h"
#include "testing/process/program.h"
#include "testing/process/trip_notebook.h"
#include "testing/test_support.h"

namespace qm::desktop::photo_headless_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::err_text;
using testing::Headless;

void run_ok(const std::vector<std::string>& argv) {
  const testing::ProgramRun run = testing::run_program(argv);
  ASSERT_EQ(run.status, 0) << argv.front() << " " << argv.back();
}

// A valid grey PNG of any size, written by Python's zlib: one bit a pixel,
// so a 10,000 by 10,000 picture is a few kilobytes.
void write_big_png(const fs::path& path, std::uint32_t width, std::uint32_t height) {
  static constexpr const char* kScript = R"(
import struct, sys, zlib
w, h = int(sys.argv[2]), int(sys.argv[3])
row = b"\0" + b"\xff" * ((w + 7) // 8)
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 1, 0, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(row * h, 9)) + chunk(b"IEND", b"")
open(sys.argv[1], "wb").write(png)
)";
  run_ok({"python3", "-c", kScript, path.string(), std::to_string(width), std::to_string(height)});
}

// The file's bytes as Python reads them, written as the reply writes them.
std::string python_byte_list(const fs::path& path) {
  const testing::ProgramRun run = testing::run_program(
      {"python3", "-c",
       "import json,sys;sys.stdout.write(json.dumps(list(open(sys.argv[1],'rb').read()),"
       "separators=(',',':')))",
       path.string()});
  EXPECT_EQ(run.status, 0);
  return run.out;
}

// The SHA-256 of a file as sha256sum prints it.
std::string sha256sum(const fs::path& path) {
  const testing::ProgramRun run = testing::run_program({"sha256sum", path.string()});
  EXPECT_EQ(run.status, 0);
  return run.out.substr(0, 64);
}

Json drop(const std::vector<std::string>& paths) { return {{"event", "drop"}, {"paths", paths}}; }
Json dialog_answer(const Json& answer) { return {{"event", "dialog"}, {"answer", answer}}; }
Json add_req(std::string_view path) { return {{"req", {{"path", path}}}}; }
Json bytes_req(std::string_view hash) { return {{"req", {{"sha256", hash}}}}; }

class PhotoCommandsTest : public testing::TripNotebookTest {
 protected:
  PhotoCommandsTest() : photos_(base_ / "photos") { fs::create_directory(photos_); }

  void open(Headless& app) { open_trip(app); }

  // A small picture made by ImageMagick under `name` in the photos folder.
  fs::path picture(std::string_view name, std::string_view size = "4x3") {
    const fs::path path = photos_ / name;
    run_ok({"convert", "-size", std::string(size), "xc:red", path.string()});
    return path;
  }

  // Drops `path` on the window, then imports it.
  Json drop_and_add(Headless& app, const fs::path& path) {
    app.event(drop({path.string()}));
    return app.call("add_photo", add_req(path.string()));
  }

  std::vector<std::string> blob_events() const {
    return testing::audit_events(data_.path(), "quillmark.blob_mutation");
  }

  fs::path photos_;
};

TEST_F(PhotoCommandsTest, ADroppedPictureImportsOnceAndTheSameContentIsStoredOnce) {
  Headless app(data_.path());
  const fs::path red = picture("red.png");
  const fs::path never = picture("never.png");
  // Never dropped: refused before the notebook is even looked at.
  EXPECT_EQ(app.text("add_photo", add_req(never.string())),
            err_text("photo not from a drop event"));
  open(app);
  const Json first = drop_and_add(app, red);
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  const std::string hash = sha256sum(red);
  EXPECT_EQ(first["ok"], Json::parse(R"({"blob_sha256":")" + hash + R"(","size_bytes":)" +
                                     std::to_string(fs::file_size(red)) +
                                     R"(,"mime":"image/png","intrinsic_width":4,)"
                                     R"("intrinsic_height":3,"deduped":false})"));
  EXPECT_TRUE(fs::is_regular_file(trip_ / "blobs/sha256" / hash.substr(0, 2) / hash.substr(2, 2) /
                                  (hash + ".bin")));
  // One drop admits one import.
  EXPECT_EQ(app.text("add_photo", add_req(red.string())), err_text("photo not from a drop event"));
  // Dropped again: the same hash, already stored.
  const Json again = drop_and_add(app, red);
  EXPECT_EQ(again["ok"]["blob_sha256"], hash);
  EXPECT_EQ(again["ok"]["deduped"], true);
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(
      blob_events(),
      (std::vector<std::string>{
          "photo_rejected reason=not_from_drop_event",
          "photo_ingested sha256_prefix=" + hash.substr(0, 8) +
              " size_bytes=" + std::to_string(fs::file_size(red)) + " mime=image/png deduped=false",
          "photo_rejected reason=not_from_drop_event",
          "photo_ingested sha256_prefix=" + hash.substr(0, 8) +
              " size_bytes=" + std::to_string(fs::file_size(red)) + " mime=image/png deduped=true",
      }));
}

TEST_F(PhotoCommandsTest, EveryAcceptedTypeImportsWithItsTypeAndSize) {
  const fs::path png = picture("p.png", "5x7");
  const fs::path jpeg = picture("p.jpg", "5x7");
  const fs::path gif = picture("p.gif", "5x7");
  const fs::path webp = photos_ / "p.webp";
  run_ok({"cwebp", "-quiet", png.string(), "-o", webp.string()});
  const fs::path avif = photos_ / "p.avif";
  run_ok({"avifenc", png.string(), avif.string()});
  Headless app(data_.path());
  open(app);
  const struct {
    fs::path path;
    std::string mime;
  } cases[] = {{png, "image/png"},
               {jpeg, "image/jpeg"},
               {gif, "image/gif"},
               {webp, "image/webp"},
               {avif, "image/avif"}};
  for (const auto& c : cases) {
    const Json got = drop_and_add(app, c.path);
    ASSERT_TRUE(got.contains("ok")) << c.path << " " << got.dump();
    EXPECT_EQ(got["ok"]["mime"], c.mime);
    EXPECT_EQ(got["ok"]["intrinsic_width"], 5) << c.mime;
    EXPECT_EQ(got["ok"]["intrinsic_height"], 7) << c.mime;
    EXPECT_EQ(got["ok"]["size_bytes"], fs::file_size(c.path));
    EXPECT_EQ(got["ok"]["blob_sha256"], sha256sum(c.path));
  }
  EXPECT_EQ(app.finish(), 0);
}

TEST_F(PhotoCommandsTest, PathTextsAreBytesAndAreCheckedBeforeAnythingElse) {
  // A name that is not UTF-8 travels as its file: URI, dropped and imported.
  const fs::path latin1 = photos_ / std::string("caf\xe9.png");
  fs::copy_file(picture("cafe.png"), latin1);
  const std::string uri = "file://" + photos_.string() + "/caf%E9.png";
  Headless app(data_.path());
  open(app);
  app.event(drop({uri}));
  const Json imported = app.call("add_photo", add_req(uri));
  ASSERT_TRUE(imported.contains("ok")) << imported.dump();
  EXPECT_EQ(imported["ok"]["blob_sha256"], sha256sum(latin1));

  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {"", "invalid photo path"},
      {std::string("/tmp/a\0b.png", 12), "invalid photo path"},
      {"file:///tmp/a%00b.png", "invalid photo path"},
      {"photos/red.png", "photo source unavailable"},
      {"https://example.com/a.png", "photo source unavailable"},
      {"file://other.host/tmp/a.png", "photo source unavailable"},
      {(photos_ / "missing.png").string(), "photo source unavailable"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app.text("add_photo", add_req(c.path)), err_text(c.message)) << c.path;
  }
  EXPECT_EQ(app.finish(), 0);
  const std::vector<std::string> events = blob_events();
  ASSERT_EQ(events.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(events.begin() + 1, events.end()),
            (std::vector<std::string>{
                "photo_rejected reason=invalid_input",
                "photo_rejected reason=invalid_input",
                "photo_rejected reason=invalid_input",
                "photo_rejected reason=not_found",
                "photo_rejected reason=not_found",
                "photo_rejected reason=not_found",
                "photo_rejected reason=not_found",
            }));
}

TEST_F(PhotoCommandsTest, AFileInsideTheNotebookIsRefusedButNotOneInASiblingFolder) {
  Headless app(data_.path());
  open(app);
  const fs::path sibling_dir = base_ / "Trip.quillmark-photos";
  fs::create_directory(sibling_dir);
  const fs::path sibling = sibling_dir / "s.png";
  fs::copy_file(picture("s.png"), sibling);
  const fs::path inside = trip_ / "inside.png";
  fs::copy_file(picture("i.png"), inside);
  EXPECT_EQ(drop_and_add(app, inside),
            Json::parse(R"({"id":2,"err":"photo source inside bundle"})"));
  EXPECT_TRUE(drop_and_add(app, sibling).contains("ok"));
  // A link outside the notebook to a file inside it is judged by its target.
  fs::create_symlink(inside, photos_ / "link.png");
  app.event(drop({(photos_ / "link.png").string()}));
  EXPECT_EQ(app.text("add_photo", add_req((photos_ / "link.png").string())),
            err_text("photo source inside bundle"));
  EXPECT_EQ(app.finish(), 0);
}

TEST_F(PhotoCommandsTest, RefusedFilesAnswerTheImportKind) {
  const fs::path empty = photos_ / "empty.png";
  testing::write_text(empty, "");
  const fs::path huge = picture("huge.png");
  fs::resize_file(huge, 52'428'801);
  const fs::path at_cap = picture("at_cap.png");
  fs::resize_file(at_cap, 52'428'800);
  const fs::path bmp = picture("p.bmp");
  const fs::path text = photos_ / "notes.png";
  testing::write_text(text, "these are notes, not a picture\n");
  const fs::path wide = photos_ / "wide.png";
  write_big_png(wide, 20'000, 10);
  const fs::path bomb = photos_ / "bomb.png";
  write_big_png(bomb, 10'000, 10'001);
  const fs::path largest = photos_ / "largest.png";
  write_big_png(largest, 10'000, 10'000);
  const fs::path folder = photos_ / "folder.png";
  fs::create_directory(folder);
  const fs::path fifo = photos_ / "fifo.png";
  run_ok({"mkfifo", fifo.string()});

  Headless app(data_.path());
  open(app);
  const struct {
    fs::path path;
    std::string message;
  } cases[] = {
      {empty, "photo rejected: empty_file"},
      {huge, "photo rejected: file_too_large"},
      {bmp, "photo rejected: mime_not_allowed"},
      {text, "photo rejected: sniff_failed"},
      {wide, "photo rejected: pixel_bomb"},
      {bomb, "photo rejected: pixel_bomb"},
      {folder, "photo rejected: not_regular_file"},
      // Refused at once: opening it waits for no writer.
      {fifo, "photo rejected: not_regular_file"},
  };
  for (const auto& c : cases) {
    app.event(drop({c.path.string()}));
    EXPECT_EQ(app.text("add_photo", add_req(c.path.string())), err_text(c.message)) << c.path;
  }
  const Json accepted = drop_and_add(app, largest);
  ASSERT_TRUE(accepted.contains("ok")) << accepted.dump();
  EXPECT_EQ(accepted["ok"]["intrinsic_width"], 10'000);
  EXPECT_EQ(accepted["ok"]["intrinsic_height"], 10'000);
  EXPECT_EQ(drop_and_add(app, at_cap)["ok"]["size_bytes"], 52'428'800);
  EXPECT_EQ(app.finish(), 0);
  const std::vector<std::string> events = blob_events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0], "photo_rejected reason=empty_file");
  EXPECT_EQ(events[1], "photo_rejected reason=file_too_large");
  EXPECT_EQ(events[2], "photo_rejected reason=mime_not_allowed");
}

TEST_F(PhotoCommandsTest, WithoutANotebookADroppedPictureAnswersNoActiveNotebook) {
  Headless app(data_.path());
  const fs::path red = picture("red.png");
  EXPECT_EQ(drop_and_add(app, red), Json::parse(R"({"id":1,"err":"no active notebook"})"));
  EXPECT_EQ(app.text("add_photo", add_req("")), err_text("invalid photo path"));
  EXPECT_EQ(app.finish(), 0);
}

// The read-only mode is not consulted: the blob store's own refusal to
// record the blob answers.
TEST_F(PhotoCommandsTest, ANotebookOpenReadOnlyRefusesTheImportAsAnIoError) {
  {
    Headless app(data_.path());
    open(app);
    EXPECT_EQ(app.finish(), 0);
  }
  testing::set_user_version(trip_ / "notebook.db", 19);
  Headless app(data_.path());
  reopen(app);
  EXPECT_EQ(drop_and_add(app, picture("red.png")),
            Json::parse(R"({"id":2,"err":"photo rejected: io_error"})"));
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(blob_events(), std::vector<std::string>{"photo_rejected reason=io_error"});
}

TEST_F(PhotoCommandsTest, APickedPictureImportsAndACancelAnswersNull) {
  const fs::path red = picture("red.png");
  const fs::path inside = trip_ / "inside.png";
  Headless app(data_.path());
  open(app);
  fs::copy_file(red, inside);

  app.event(dialog_answer(nullptr));
  EXPECT_EQ(app.text("pick_photo"), "\"ok\":null");
  app.event(dialog_answer("https://example.com/a.png"));
  EXPECT_EQ(app.text("pick_photo"), err_text("invalid picked path"));
  app.event(dialog_answer(inside.string()));
  EXPECT_EQ(app.text("pick_photo"), err_text("photo source inside bundle"));
  app.event(dialog_answer(red.string()));
  const Json picked = app.call("pick_photo");
  ASSERT_TRUE(picked.contains("ok")) << picked.dump();
  const std::string hash = sha256sum(red);
  EXPECT_EQ(picked["ok"]["blob_sha256"], hash);
  // The pick admitted one import, and that import has been made.
  EXPECT_EQ(app.text("add_photo", add_req(red.string())), err_text("photo not from a drop event"));
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(
      blob_events(),
      (std::vector<std::string>{
          "file_dialog_cancelled kind=picture source=file_dialog",
          "photo_rejected reason=source_inside_bundle",
          "photo_ingested sha256_prefix=" + hash.substr(0, 8) +
              " size_bytes=" + std::to_string(fs::file_size(red)) + " mime=image/png deduped=false",
          "file_dialog_picked kind=picture source=file_dialog correlator=" + hash.substr(0, 8),
          "photo_rejected reason=not_from_drop_event",
      }));
}

// A folder of the blob store moved elsewhere and linked back: the picture
// is still read through the link, and the health check finds it there too,
// so it reports no content as missing.
TEST_F(PhotoCommandsTest, APictureInALinkedStoreFolderIsReadAndCountedAsPresent) {
  const fs::path red = picture("red.png", "8x6");
  Headless app(data_.path());
  open(app);
  const std::string hash = drop_and_add(app, red)["ok"]["blob_sha256"];
  const fs::path second_level = trip_ / "blobs" / "sha256" / hash.substr(0, 2) / hash.substr(2, 2);
  testing::TempDir elsewhere;
  fs::rename(second_level, elsewhere / "moved");
  fs::create_directory_symlink(elsewhere / "moved", second_level);

  const std::string bytes = app.text("get_blob_bytes", bytes_req(hash));
  const Json health = app.ok("check_notebook_health", {{"req", Json::object()}});
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(bytes, "\"ok\":{\"bytes\":" + python_byte_list(red) + ",\"mime\":\"image/png\"}");
  EXPECT_EQ(health, Json::parse(R"({"findings":[],"has_critical":false})")) << health.dump();
}

TEST_F(PhotoCommandsTest, StoredPicturesAreReadBackByteForByte) {
  const fs::path red = picture("red.png", "64x48");
  Headless app(data_.path());
  open(app);
  const std::string hash = drop_and_add(app, red)["ok"]["blob_sha256"];
  EXPECT_EQ(app.text("get_blob_bytes", bytes_req(hash)),
            "\"ok\":{\"bytes\":" + python_byte_list(red) + ",\"mime\":\"image/png\"}");

  std::string upper = hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string unknown(64, 'a');
  // A stored blob that is no picture, such as a sketch canvas's marker.
  const std::string marker_text = "quillmark:sketch-marker\n";
  const fs::path marker_file = photos_ / "marker.bin";
  testing::write_text(marker_file, marker_text);
  const std::string marker = sha256sum(marker_file);
  const fs::path marker_blob =
      trip_ / "blobs/sha256" / marker.substr(0, 2) / marker.substr(2, 2) / (marker + ".bin");
  fs::create_directories(marker_blob.parent_path());
  fs::copy_file(marker_file, marker_blob);

  const struct {
    std::string hash;
    std::string message;
  } cases[] = {
      {upper, "invalid blob hash"},
      {hash.substr(0, 63), "invalid blob hash"},
      {"../../../../etc/passwd", "invalid blob hash"},
      {unknown, "blob unavailable"},
      {marker, "blob_unreadable"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app.text("get_blob_bytes", bytes_req(c.hash)), err_text(c.message)) << c.hash;
  }
  EXPECT_EQ(app.finish(), 0);
  const std::vector<std::string> events = blob_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "blob_resniff_rejected sha256_prefix=" + marker.substr(0, 8));
}

TEST_F(PhotoCommandsTest, ABurstOfReadsAnswersDataOrBusyAndALaterReadSucceeds) {
  // Random pixels do not compress: each answer is a few tens of kilobytes.
  // The exact cap is checked beside the handler; here the burst must answer
  // nothing but the picture or the busy refusal.
  const fs::path noise = photos_ / "noise.png";
  run_ok({"convert", "-size", "64x64", "xc:", "+noise", "Random", noise.string()});
  Headless app(data_.path());
  open(app);
  const std::string hash = drop_and_add(app, noise)["ok"]["blob_sha256"];
  const std::string data =
      "\"ok\":{\"bytes\":" + python_byte_list(noise) + ",\"mime\":\"image/png\"}";
  const std::string busy_text = err_text("get_blob_bytes busy");
  std::vector<int> ids;
  for (int i = 0; i < 12; ++i) ids.push_back(app.send("get_blob_bytes", bytes_req(hash)));
  int busy = 0;
  for (const int id : ids) {
    const std::string reply = app.reply_text(id);
    if (reply == busy_text) {
      ++busy;
    } else {
      EXPECT_EQ(reply, data) << id;
    }
  }
  // Every slot was given back: four reads at once are all served.
  std::vector<int> later;
  for (int i = 0; i < 4; ++i) later.push_back(app.send("get_blob_bytes", bytes_req(hash)));
  for (const int id : later) EXPECT_EQ(app.reply_text(id), data) << id;
  EXPECT_EQ(app.finish(), 0);
  int throttled = 0;
  for (const std::string& e : blob_events()) {
    throttled += e == "get_blob_bytes_throttled reason=concurrent_cap" ? 1 : 0;
  }
  EXPECT_EQ(throttled, busy);
}

}  // namespace
}  // namespace qm::desktop::photo_headless_test
