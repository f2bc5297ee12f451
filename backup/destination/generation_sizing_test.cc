/*
 * Builds small generations by hand and checks the sizes worked out for them, with no destination
 * involved. Most tests go through measure, which runs both public functions on the same list and
 * also checks that the reclaimable sizes together do not exceed the total. The test for keys that
 * cannot be formed calls the functions directly, because measure treats an error as a failure.
 */
#include "backup/destination/generation_sizing.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "backup/destination/destination_layout.h"

namespace qm::destination::generation_sizing_test {

using Sizes = std::map<std::string, GenerationSize>;

constexpr std::uint64_t kMax = UINT64_MAX;

// Has the length of a SHA-256 hex digest. The digit decides identity: the same digit makes two
// snapshots the same object, another digit makes them distinct.
std::string checksum(char digit) { return std::string(64, digit); }

// Snapshots share a checksum unless a test passes its own digit, so two generations with ids and
// default digits share their snapshot.
ListedGeneration generation(std::optional<std::string> id, std::uint64_t snapshot_size,
                            std::vector<ManifestEntry> entries, char snapshot_digit = 'a') {
  ListedGeneration g;
  g.generation_id = std::move(id);
  g.manifest.snapshot = {"notebook.db", snapshot_size, checksum(snapshot_digit)};
  g.manifest.entries = std::move(entries);
  return g;
}

struct Measured {
  Sizes sizes;
  std::uint64_t total = 0;
};

Measured measure(const std::vector<ListedGeneration>& list) {
  auto sizes = measure_generations(list);
  auto total = referenced_object_keys(list);
  EXPECT_TRUE(sizes.has_value()) << sizes.error().display();
  EXPECT_TRUE(total.has_value()) << total.error().display();
  // The EXPECT lines above record a failure but do not stop, so this return keeps the code below
  // from reading a missing value.
  if (!sizes || !total) return {};
  // However objects are shared, deleting every generation gives back no
  // more than all of them hold.
  std::uint64_t reclaimable = 0;
  // This is plain addition, not saturating, so a list must keep its reclaimable sizes within 64
  // bits together.
  for (const auto& [label, size] : *sizes) reclaimable += size.reclaimable_size;
  EXPECT_LE(reclaimable, *total);
  return {*sizes, *total};
}

TEST(GenerationSizing, TheWorkedExamples) {
  {
    SCOPED_TRACE("one generation");
    const auto m = measure({generation("g1", 100, {{"blobs/a", 10, ""}, {"blobs/b", 20, ""}})});
    EXPECT_EQ(m.sizes, (Sizes{{"g1", {130, 130}}}));
    EXPECT_EQ(m.total, 130u);
  }
  {
    SCOPED_TRACE("a shared snapshot and blob");
    // The snapshot of 100 and blob a of 10 are in both, so g1 can give back nothing and g2 only
    // blob c, 5. The total counts each object once: 100 + 10 + 5 = 115.
    const auto m = measure({generation("g1", 100, {{"blobs/a", 10, ""}}),
                            generation("g2", 100, {{"blobs/a", 10, ""}, {"blobs/c", 5, ""}})});
    EXPECT_EQ(m.sizes, (Sizes{{"g1", {110, 0}}, {"g2", {115, 5}}}));
    EXPECT_EQ(m.total, 115u);
  }
  {
    SCOPED_TRACE("the later size of one path counts in both");
    const auto m = measure(
        {generation("g1", 0, {{"blobs/a", 10, ""}}), generation("g2", 0, {{"blobs/a", 12, ""}})});
    EXPECT_EQ(m.sizes, (Sizes{{"g1", {12, 0}}, {"g2", {12, 0}}}));
    EXPECT_EQ(m.total, 12u);
  }
  {
    SCOPED_TRACE("format.json and settings belong to their generation");
    // The snapshot digits differ and the sizes are 0, so only the two files count. Though their
    // paths and sizes match, they are separate objects in each generation: 3 + 4 = 7 reclaimable
    // in each, 14 in total.
    const auto m = measure(
        {generation("g1", 0, {{"format.json", 3, ""}, {".settings/settings.json", 4, ""}}, 'a'),
         generation("g2", 0, {{"format.json", 3, ""}, {".settings/settings.json", 4, ""}}, 'b')});
    EXPECT_EQ(m.sizes, (Sizes{{"g1", {7, 7}}, {"g2", {7, 7}}}));
    EXPECT_EQ(m.total, 14u);
  }
  {
    SCOPED_TRACE("the legacy generation");
    // Both snapshots have the same checksum and size, yet all 53 bytes are reclaimable on each
    // side, so a generation without an id shares no sized object with one that has an id.
    const auto m = measure({generation(std::nullopt, 50, {{"format.json", 3, ""}}),
                            generation("g1", 50, {{"format.json", 3, ""}})});
    EXPECT_EQ(m.sizes, (Sizes{{"g1", {53, 53}}, {"legacy", {53, 53}}}));
  }
  {
    SCOPED_TRACE("nothing");
    const auto m = measure({});
    EXPECT_TRUE(m.sizes.empty());
    EXPECT_EQ(m.total, 0u);
  }
}

TEST(GenerationSizing, ALabelGivenTwiceKeepsTheLaterPair) {
  const auto m = measure({generation("g", 1, {}, 'a'), generation("g", 2, {}, 'b')});
  // The two share the manifest key, so neither counts it as reclaimable;
  // the snapshots differ.
  EXPECT_EQ(m.sizes, (Sizes{{"g", {2, 2}}}));
  // The total still covers both snapshots, 1 + 2, although the map keeps only the later pair.
  EXPECT_EQ(m.total, 3u);
}

TEST(GenerationSizing, SumsSaturate) {
  // A single generation, because a second one with anything to reclaim would wrap the plain sum in
  // measure.
  const auto m = measure({generation("g1", kMax, {{"blobs/a", kMax, ""}, {"blobs/b", 1, ""}})});
  EXPECT_EQ(m.sizes, (Sizes{{"g1", {kMax, kMax}}}));
  EXPECT_EQ(m.total, kMax);
}

TEST(GenerationSizing, AKeyThatCannotBeFormedFailsTheWhole) {
  std::vector<ListedGeneration> list = {generation("g1", 1, {{"blobs/a", 1, ""}}),
                                        generation("g2", 1, {})};
  // One digit short of a digest. The first generation is sound, but no partial result comes back
  // for it.
  list[1].manifest.snapshot.sha256 = std::string(63, 'a');
  const std::string text =
      "backup generation identifier is invalid: snapshot checksum is not a sha256 hex digest";
  auto sizes = measure_generations(list);
  ASSERT_FALSE(sizes.has_value());
  EXPECT_EQ(sizes.error().display(), text);
  auto total = referenced_object_keys(list);
  ASSERT_FALSE(total.has_value());
  EXPECT_EQ(total.error().display(), text);

  // Replacing the whole generation restores a valid checksum, so the error now comes from the id
  // used as part of a key.
  list[1] = generation("bad/../id", 1, {});
  EXPECT_EQ(measure_generations(list).error().display(),
            "invalid backup object key: key has a parent-directory segment");
}

}  // namespace qm::destination::generation_sizing_test
