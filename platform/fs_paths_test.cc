/*
 * Runs is_same_or_below over a table of path pairs: equal paths, repeated and trailing separators,
 * longer and shorter sibling names, a parent, and the root.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/fs.h"

namespace qm {
namespace {

TEST(SameOrBelowTest, ComparesWholeNamesFromTheRoot) {
  const struct {
    const char* path;
    const char* folder;
    bool below;
  } cases[] = {
      {"/n/Trip.quillmark", "/n/Trip.quillmark", true},
      {"/n/Trip.quillmark/blobs/x.bin", "/n/Trip.quillmark", true},
      {"/n/Trip.quillmark//blobs/", "/n/Trip.quillmark/", true},
      // A sibling whose name merely starts with the folder's name.
      {"/n/Trip.quillmark-photos/a.png", "/n/Trip.quillmark", false},
      {"/n/Trip", "/n/Trip.quillmark", false},
      {"/n", "/n/Trip.quillmark", false},
      {"/", "/", true},
      {"/etc/passwd", "/", true},
  };
  // The comparison is pure, so none of these paths need exist; EXPECT lets the remaining rows run
  // after a mismatch.
  for (const auto& c : cases) {
    EXPECT_EQ(is_same_or_below(c.path, c.folder), c.below) << c.path << " in " << c.folder;
  }
}

}  // namespace
}  // namespace qm
