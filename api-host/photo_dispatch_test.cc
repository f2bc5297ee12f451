// The photo handlers on a real notebook in a temporary folder: the picked
// path travelling as bytes (a name that is not UTF-8 included), the one
// import a pick or a drop admits, and the read slots that every outcome of
// `get_blob_bytes` gives back. The commands run end to end in
// desktop/photo_headless_test.cc.
#include "api-host/photo_dispatch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testing/notebook/notebook_folder.h"
#include "testing/test_support.h"

namespace qm::photo_dispatch {
namespace {

namespace fs = std::filesystem;

// The smallest valid PNG header: 1 by 1 pixel, grey.
const std::string kTinyPng = std::string(
    "\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x01\0\0\0\x01\x08\x00\0\0\0\x3a\x7e\x9b\x55", 33);

// A dialog that answers what the test set, and remembers its filter.
class FakePicker final : public FilePicker {
 public:
  explicit FakePicker(std::optional<PickedItem> answer) : answer_(std::move(answer)) {}
  std::optional<PickedItem> pick_file(const FileFilter& filter) override {
    filters_.push_back(filter.name);
    return answer_;
  }
  const std::vector<std::string>& filters() const { return filters_; }

 private:
  std::optional<PickedItem> answer_;
  std::vector<std::string> filters_;
};

class PhotoDispatchTest : public ::testing::Test, public testing::NotebookFolder {
 protected:
  PhotoDispatchTest() {
    create_bundle();
    handle_.active.lock()->emplace(open_bundle());
  }

  fs::path outside(const std::string& name, const std::string& bytes = kTinyPng) {
    const fs::path path = fs::canonical(photos_.path()) / name;
    testing::write_text(path, bytes);
    return path;
  }

  testing::TempDir photos_;
  NotebookHandle handle_;
  DropEventAllowList drops_;
};

TEST_F(PhotoDispatchTest, APickedPathIsImportedAsItsBytes) {
  const fs::path latin1 = outside("caf\xe9.png");
  FakePicker picker(PickedItem{latin1});
  const auto picked = pick_photo(handle_, drops_, picker);
  ASSERT_TRUE(picked.has_value()) << picked.error();
  ASSERT_TRUE(picked->has_value());
  EXPECT_EQ((*picked)->mime, "image/png");
  EXPECT_EQ((*picked)->size_bytes, kTinyPng.size());
  EXPECT_EQ(picker.filters(), std::vector<std::string>{"Images"});
  // The pick admitted one import, and it was made.
  EXPECT_EQ(add_photo(handle_, drops_, latin1.native()).error(), "photo not from a drop event");
}

TEST_F(PhotoDispatchTest, ACancelAnswersNothingAndALocationThatIsNoFileIsRefused) {
  FakePicker cancelled(std::nullopt);
  EXPECT_EQ(pick_photo(handle_, drops_, cancelled).value_or(BlobImportDto{}), std::nullopt);
  FakePicker remote(PickedItem{std::string("https://example.com/a.png")});
  EXPECT_EQ(pick_photo(handle_, drops_, remote).error(), "invalid picked path");
  FakePicker gone(PickedItem{fs::path(photos_.path() / "gone.png")});
  EXPECT_EQ(pick_photo(handle_, drops_, gone).error(), "photo source unavailable");
}

TEST_F(PhotoDispatchTest, ADropAdmitsOneImportOfTheSameFileByAnyOfItsNames) {
  const fs::path red = outside("red.png");
  drop_allow_list::admit_dropped_paths(drops_, std::vector<fs::path>{red});
  // Another spelling of the same file canonicalises to the dropped path.
  const fs::path spelled = red.parent_path() / "." / red.filename();
  const auto imported = add_photo(handle_, drops_, spelled.native());
  ASSERT_TRUE(imported.has_value()) << imported.error();
  EXPECT_FALSE(imported->deduped);
  EXPECT_EQ(add_photo(handle_, drops_, red.native()).error(), "photo not from a drop event");
}

TEST_F(PhotoDispatchTest, EveryReadGivesItsSlotBack) {
  GetBlobBytesInFlight in_flight;
  const std::string missing(64, '0');
  EXPECT_EQ(get_blob_bytes(handle_, in_flight, {"XYZ"}).error(), "invalid blob hash");
  EXPECT_EQ(get_blob_bytes(handle_, in_flight, {missing}).error(), "blob unavailable");
  EXPECT_EQ(in_flight.running(), 0u);

  std::vector<GetBlobBytesInFlight::Ticket> held;
  for (std::uint32_t i = 0; i < GetBlobBytesInFlight::kMaxRunning; ++i) {
    held.push_back(*in_flight.try_enter());
  }
  EXPECT_EQ(get_blob_bytes(handle_, in_flight, {missing}).error(), "get_blob_bytes busy");
  EXPECT_EQ(in_flight.running(), GetBlobBytesInFlight::kMaxRunning);
  held.pop_back();
  EXPECT_EQ(get_blob_bytes(handle_, in_flight, {missing}).error(), "blob unavailable");
  held.clear();
  EXPECT_EQ(in_flight.running(), 0u);

  handle_.active.lock()->reset();
  EXPECT_EQ(get_blob_bytes(handle_, in_flight, {missing}).error(), "no active notebook");
  EXPECT_EQ(in_flight.running(), 0u);
}

}  // namespace
}  // namespace qm::photo_dispatch
