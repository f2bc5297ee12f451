/*
 * Runs the watermark operations against scripted folder destinations, plain and sealed, and checks
 * the answer, the bytes left behind and usually the number of puts. The operations go through the
 * scripted transport, which can fail a chosen call or run a hook before it, while watermarks are
 * seeded and inspected through the plain side, so those accesses do not disturb the counts. The
 * hook before the second get stands in for another writer acting between an operation's two loads.
 * The last test covers the observation of generations that supplies a lowering or a rebuild with
 * its numbers.
 */
#include "backup/engine/reclaim_mark.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "backup/objects/errors/backup.h"
#include "backup/objects/errors/destination.h"
#include "testing/backup/folder_destination.h"
#include "testing/backup/object_text.h"
#include "testing/backup/scripted_transport.h"

namespace qm::reclaim_mark::reclaim_mark_test {
namespace {

using testing::TransportMember;

// At this value saturating_add(kMax, 1) gives kMax again, which is the edge the reservation table
// exercises.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// Spelled out rather than taken from ReclaimWatermark::kObjectKey: if that constant changed, the
// operations would write elsewhere and these tests would no longer find the object.
constexpr std::string_view kWatermarkKey = ".quillmark-backup-reclaim.json";

// The stored form of {version, reserved, committed, live}.
std::string mark(std::uint32_t version, std::uint64_t reserved, std::uint64_t committed,
                 std::uint64_t live) {
  // Uses the same to_json as stored_bytes, so the tables can compare whole objects byte for byte.
  return ReclaimWatermark{version, reserved, committed, live}.to_json();
}

// The watermark's bytes as the destination holds them, read without the
// key: none when there is no watermark.
template <class Plain>
std::optional<std::string> stored(Plain& plain) {
  auto got = plain.get(testing::key_of(std::string(kWatermarkKey)));
  // Every get error reads as none here, so an expected none does not tell absence from a failed
  // get.
  if (!got) return std::nullopt;
  return std::string(got->begin(), got->end());
}

// An operation's answer as text, to compare in a table: the value, "done",
// or the error's display text.
std::string said(const SvcResult<void>& result) {
  return result ? "done" : result.error().display();
}
std::string said(const SvcResult<std::uint64_t>& result) {
  return result ? "ordinal " + std::to_string(*result) : result.error().display();
}
std::string said(const SvcResult<std::optional<ReclaimWatermark>>& result) {
  // Two layers are told apart: a failed load gives the error's text, while a successful load that
  // found no object gives "none".
  if (!result) return result.error().display();
  return *result ? "read " + (*result)->to_json() : "none";
}
std::string said(const SvcResult<ReclaimWatermark>& result) {
  return result ? "wrote " + result->to_json() : result.error().display();
}

// The answers of operations run one after another, joined by ", ". The
// elements of a braced list are evaluated in order, where the operands of
// "+" are not.
std::string in_order(std::initializer_list<std::string> answers) {
  std::string out;
  for (const std::string& answer : answers) out += (out.empty() ? "" : ", ") + answer;
  return out;
}

template <class Destination>
class ReclaimMark : public ::testing::Test {};

using FolderDestinations =
    ::testing::Types<testing::ScriptedDestination<testing::FolderDestination>,
                     testing::ScriptedDestination<testing::SealedFolderDestination>>;
// Each TYPED_TEST below runs once per destination type, so every expectation has to hold both with
// and without sealing.
TYPED_TEST_SUITE(ReclaimMark, FolderDestinations);

// Each case starts from what is stored (none: no watermark), runs its
// operations, and checks their answers, the bytes stored afterwards (read
// through the plain transport, so a sealed destination's watermark is seen
// to lie in the clear) and the puts made.
TYPED_TEST(ReclaimMark, EachOperationWritesWhatItMust) {
  using Scripted = std::remove_reference_t<decltype(std::declval<TypeParam&>().transport())>;
  using Plain = std::remove_reference_t<decltype(std::declval<TypeParam&>().plain())>;
  struct Case {
    std::string name;
    // The raw text to seed, not a parsed watermark, so a case can start from a version the reader
    // refuses.
    std::optional<std::string> before;
    // Takes the plain side as well, for the cases in which another writer stores something midway.
    std::function<std::string(Scripted&, Plain&)> run;
    std::string answer;
    std::optional<std::string> after;
    // Tells a skipped write from one that stores identical bytes: reserving at the last ordinal
    // expects 1 put and "nothing to lower" expects 0, though both leave the object as it was.
    int puts;
  };
  // Must be called before the operation under test, since it only arms a hook. The hook runs
  // later, inside that operation, so `body` is captured by value while `plain` is a reference to
  // the case's own destination.
  const auto another_writer_stores = [](Scripted& transport, Plain& plain, std::string body) {
    // Between the first load and the second.
    transport.before_call(TransportMember::Get, 2, [&plain, body] {
      ASSERT_TRUE(plain.put(testing::key_of(std::string(kWatermarkKey)), testing::bytes_of(body)));
    });
  };
  const std::vector<Case> cases = {
      {"the first reservation", std::nullopt, [](Scripted& t, Plain&) { return said(reserve(t)); },
       "ordinal 1", mark(1, 1, 0, 0), 1},
      {"the first reservation committed", std::nullopt,
       [](Scripted& t, Plain&) {
         // The commit loads what the reservation stored: none becomes {1, 1, 0, 0}, then {1, 1, 1,
         // 1}, with one put for each step.
         return in_order({said(reserve(t)), said(commit_generation(t, 1))});
       },
       "ordinal 1, done", mark(1, 1, 1, 1), 2},
      {"a reservation past earlier ones", mark(1, 7, 5, 3),
       [](Scripted& t, Plain&) { return said(reserve(t)); }, "ordinal 8", mark(1, 8, 5, 3), 1},
      {"a reservation committed", mark(1, 7, 5, 3),
       [](Scripted& t, Plain&) {
         // Reserving turns {1, 7, 5, 3} into {1, 8, 5, 3}; committing 8 then sets committed to 8
         // and raises the live count from 3 to 4. Ordinals 6 and 7 stay reserved without being
         // counted.
         return in_order({said(reserve(t)), said(commit_generation(t, 8))});
       },
       "ordinal 8, done", mark(1, 8, 8, 4), 2},
      {"the last ordinal is handed out again", mark(1, kMax, 5, 3),
       [](Scripted& t, Plain&) { return said(reserve(t)); }, "ordinal 18446744073709551615",
       mark(1, kMax, 5, 3), 1},
      {"version 0 kept by reserve, commit and lower", mark(0, 7, 5, 3),
       [](Scripted& t, Plain&) {
         // The three steps store {0, 8, 5, 3}, {0, 8, 8, 4} and {0, 8, 6, 3}. Only a rebuild, in
         // the next case, changes the version.
         return in_order({said(reserve(t)), said(commit_generation(t, 8)),
                          said(lower_after_delete(t, {6, 3}))});
       },
       "ordinal 8, done, done", mark(0, 8, 6, 3), 3},
      {"version 0 rebuilt as version 1", mark(0, 8, 8, 4),
       [](Scripted& t, Plain&) { return said(rebuild(t, {5, 2})); }, "wrote " + mark(1, 8, 5, 2),
       mark(1, 8, 5, 2), 1},
      {"a newer version is refused", mark(2, 7, 5, 3),
       [](Scripted& t, Plain&) {
         // Each operation fails at its first load, before its arguments matter, so the same
         // message comes back four times and no put is made.
         return in_order({said(reserve(t)), said(commit_generation(t, 8)),
                          said(lower_after_delete(t, {1, 1})), said(rebuild(t, {1, 1}))});
       },
       "the backup reclaim watermark cannot be read: format_version 2 is newer than this build "
       "supports (1), the backup reclaim watermark cannot be read: format_version 2 is newer than "
       "this build supports (1), the backup reclaim watermark cannot be read: format_version 2 is "
       "newer than this build supports (1), the backup reclaim watermark cannot be read: "
       "format_version 2 is newer than this build supports (1)",
       mark(2, 7, 5, 3), 0},
      {"another writer reserved past the reservation", mark(1, 7, 5, 3),
       [&](Scripted& t, Plain& p) {
         // The candidate is {1, 8, 5, 3}, from the first load. The second load finds 9 reserved,
         // and writing the candidate would take that back to 8, so the put is withheld.
         another_writer_stores(t, p, mark(1, 9, 5, 3));
         return said(reserve(t));
       },
       "refusing to lower the backup reclaim watermark: stored 9/5, attempted 8/5",
       mark(1, 9, 5, 3), 0},
      {"another writer committed past the commit", mark(1, 8, 5, 3),
       [&](Scripted& t, Plain& p) {
         // Here the candidate is {1, 8, 8, 4}. The live counts are equal at 4; the stored 9 and 9
         // are what exceed it.
         another_writer_stores(t, p, mark(1, 9, 9, 4));
         return said(commit_generation(t, 8));
       },
       "refusing to lower the backup reclaim watermark: stored 9/9, attempted 8/8",
       mark(1, 9, 9, 4), 0},
      {"another writer counted a commit since the first load", mark(1, 7, 5, 3),
       [&](Scripted& t, Plain& p) {
         // Only the live count is higher, 4 against the candidate's 3. The message therefore shows
         // 7/5 against 8/5, a pair in which nothing looks lowered.
         another_writer_stores(t, p, mark(1, 7, 5, 4));
         return said(reserve(t));
       },
       "refusing to lower the backup reclaim watermark: stored 7/5, attempted 8/5",
       mark(1, 7, 5, 4), 0},
      {"another writer's equal values pass", mark(1, 7, 5, 3),
       [&](Scripted& t, Plain& p) {
         // The stored object now equals the candidate, and the check refuses only strictly higher
         // values. Both writers end up holding ordinal 8.
         another_writer_stores(t, p, mark(1, 8, 5, 3));
         return said(reserve(t));
       },
       "ordinal 8", mark(1, 8, 5, 3), 1},
      {"a commit not above the highest committed", mark(1, 8, 8, 4),
       [](Scripted& t, Plain&) {
         // Both ordinals are at or below the committed 8, so each commit ends after its first load
         // and succeeds without a put.
         return in_order({said(commit_generation(t, 8)), said(commit_generation(t, 2))});
       },
       "done, done", mark(1, 8, 8, 4), 0},
      {"a commit after the watermark went", std::nullopt,
       [](Scripted& t, Plain&) { return said(commit_generation(t, 8)); }, "done", mark(1, 8, 8, 1),
       1},
      {"a commit above the highest reserved", mark(1, 5, 5, 2),
       [](Scripted& t, Plain&) { return said(commit_generation(t, 8)); }, "done", mark(1, 8, 8, 3),
       1},
      {"lowered after a delete", mark(1, 8, 8, 4),
       [](Scripted& t, Plain&) { return said(lower_after_delete(t, {6, 3})); }, "done",
       mark(1, 8, 6, 3), 1},
      {"lowered in the count alone", mark(1, 8, 8, 4),
       [](Scripted& t, Plain&) { return said(lower_after_delete(t, {9, 2})); }, "done",
       mark(1, 8, 8, 2), 1},
      {"nothing to lower", mark(1, 8, 8, 4),
       [](Scripted& t, Plain&) { return said(lower_after_delete(t, {8, 4})); }, "done",
       mark(1, 8, 8, 4), 0},
      {"no watermark to lower", std::nullopt,
       [](Scripted& t, Plain&) { return said(lower_after_delete(t, {6, 3})); }, "done",
       std::nullopt, 0},
      {"a reservation made since the lowering's load is kept", mark(1, 8, 8, 4),
       [&](Scripted& t, Plain& p) {
         // The first load gives the lowering {1, 8, 6, 3}. The second shows 9 reserved, and only
         // that value is merged in; without it ordinal 9 would be handed out twice.
         another_writer_stores(t, p, mark(1, 9, 8, 4));
         return said(lower_after_delete(t, {6, 3}));
       },
       "done", mark(1, 9, 6, 3), 1},
      {"a reservation made since the rebuild's load is kept", mark(1, 8, 8, 4),
       [&](Scripted& t, Plain& p) {
         // Works as for the lowering: {1, 8, 5, 2} is computed first and its reservation is then
         // raised to 9. The answer must show the merged watermark, not the one first computed.
         another_writer_stores(t, p, mark(1, 9, 8, 4));
         return said(rebuild(t, {5, 2}));
       },
       "wrote " + mark(1, 9, 5, 2), mark(1, 9, 5, 2), 1},
      {"rebuilt lower", mark(1, 8, 8, 4),
       [](Scripted& t, Plain&) { return said(rebuild(t, {5, 2})); }, "wrote " + mark(1, 8, 5, 2),
       mark(1, 8, 5, 2), 1},
      {"rebuilt higher", mark(1, 8, 8, 4),
       [](Scripted& t, Plain&) { return said(rebuild(t, {12, 9})); }, "wrote " + mark(1, 12, 12, 9),
       mark(1, 12, 12, 9), 1},
      {"rebuilt from nothing", std::nullopt,
       [](Scripted& t, Plain&) { return said(rebuild(t, {5, 2})); }, "wrote " + mark(1, 5, 5, 2),
       mark(1, 5, 5, 2), 1},
  };
  // The stored form is the record's own, pretty-printed.
  ASSERT_EQ(mark(1, 1, 0, 0),
            "{\n  \"format_version\": 1,\n  \"highest_reserved\": 1,\n  "
            "\"highest_committed\": 0,\n  \"live_committed\": 0\n}");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new destination for each case starts the call counts at zero and leaves no hook or object
    // from the case before.
    TypeParam destination;
    auto& plain = destination.plain();
    if (c.before) {
      ASSERT_TRUE(
          plain.put(testing::key_of(std::string(kWatermarkKey)), testing::bytes_of(*c.before)));
    }
    // This has to come before the two checks below, which look at what the run left behind.
    EXPECT_EQ(c.run(destination.transport(), plain), c.answer);
    EXPECT_EQ(stored(plain), c.after);
    EXPECT_EQ(destination.transport().calls(TransportMember::Put), c.puts);
  }
}

// An unreadable watermark must be neither treated as absent nor replaced, not even by a rebuild,
// which also loads it first.
TYPED_TEST(ReclaimMark, AWatermarkThatDoesNotReadStopsEveryOperation) {
  struct Case {
    std::string body;
    std::string named;  // what the reader's description names
  };
  // In the last case the negative number starts at column 40, and the reader reports column 41,
  // its final character.
  const std::vector<Case> cases = {
      {"", "line 1"},
      {"{}", "format_version"},
      // A missing count would weaken the reclaim's guard: none reads as 0.
      {R"({"format_version":1,"highest_reserved":7,"highest_committed":5})", "live_committed"},
      {"[1,7,5,3]", "line 1"},
      {R"({"format_version":1,"highest_reserved":-7,"highest_committed":5,"live_committed":3})",
       "integer `-7`, expected u64 at line 1 column 41"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    TypeParam destination;
    auto& plain = destination.plain();
    ASSERT_TRUE(plain.put(testing::key_of(std::string(kWatermarkKey)), testing::bytes_of(c.body)));
    auto& transport = destination.transport();
    // A braced list is evaluated in order, and all five operations meet the same bytes because
    // none of them writes.
    const std::vector<std::string> answers = {
        said(load(transport)), said(reserve(transport)), said(commit_generation(transport, 9)),
        said(lower_after_delete(transport, {0, 0})), said(rebuild(transport, {1, 1}))};
    for (const std::string& answer : answers) {
      EXPECT_TRUE(answer.starts_with("the backup reclaim watermark cannot be read: ")) << answer;
      EXPECT_NE(answer.find(c.named), std::string::npos) << answer;
    }
    EXPECT_EQ(transport.calls(TransportMember::Put), 0);
    // The body must survive exactly as seeded, so whoever repairs it still has the original.
    EXPECT_EQ(stored(plain), c.body);
  }
}

TYPED_TEST(ReclaimMark, TransportFailuresPassThroughAndNothingIsWritten) {
  const SvcFileError down = svc_error::DestinationUnavailable{"the destination went away"};
  // A reservation gets twice, once in reserve and once in store_unless_passed. Failing either one
  // must stop it before its put.
  for (const int failing_get : {1, 2}) {
    SCOPED_TRACE(failing_get);
    TypeParam destination;
    auto& plain = destination.plain();
    ASSERT_TRUE(plain.put(testing::key_of(std::string(kWatermarkKey)),
                          testing::bytes_of(mark(1, 7, 5, 3))));
    destination.transport().fail_call(TransportMember::Get, failing_get, down);
    EXPECT_EQ(said(reserve(destination.transport())), down.display());
    EXPECT_EQ(destination.transport().calls(TransportMember::Put), 0);
    EXPECT_EQ(stored(plain), mark(1, 7, 5, 3));
  }
  // The put is failed on an empty destination: both loads of the rebuild find none, the write is
  // attempted, and its error must come back instead of the watermark it would have answered.
  TypeParam destination;
  destination.transport().fail_call(TransportMember::Put, 1, down);
  EXPECT_EQ(said(rebuild(destination.transport(), {5, 2})), down.display());
  EXPECT_EQ(stored(destination.plain()), std::nullopt);
}

TYPED_TEST(ReclaimMark, ObservationCountsTheOrdinalsOfTheListedManifests) {
  TypeParam destination;
  auto& transport = destination.transport();
  // The middle generation has no ordinal, so three are listed but only two count.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> generations = {
      {"0190a3c4-7b2e-7c11-9d4f-000000000001", 3},
      {"0190a3c4-7b2e-7c11-9d4f-000000000002", std::nullopt},
      {"0190a3c4-7b2e-7c11-9d4f-000000000003", 5},
  };
  for (const auto& [id, ordinal] : generations) {
    destination::BackupManifest manifest;
    // The other fields only make a complete manifest; count_ordinal looks at nothing but the
    // ordinal.
    manifest.notebook_id = "nb";
    manifest.snapshot = {"notebook.db", 1, std::string(64, 'a')};
    manifest.ordinal = ordinal;
    auto key = destination::manifest_object_key(id);
    ASSERT_TRUE(transport.inner().put(*key, testing::bytes_of(*manifest.to_json())));
  }
  // Made once and reused below, so the later observations work from a listing that has gone stale.
  auto summaries = generations::summarise(transport);
  ASSERT_TRUE(summaries.has_value()) << summaries.error().debug();
  auto seen = observe_generations(transport, *summaries);
  ASSERT_TRUE(seen.has_value()) << seen.error().debug();
  // The highest of 3 and 5, and a count of 2.
  EXPECT_EQ(*seen, (GenerationObservation{5, 2}));

  // No summaries means no manifest is read, and the result is the zero observation rather than an
  // error.
  auto nothing = observe_generations(transport, std::span<const GenerationSummary>());
  ASSERT_TRUE(nothing.has_value());
  EXPECT_EQ(*nothing, (GenerationObservation{0, 0}));

  // A generation deleted since the summaries were made ends the observation.
  ASSERT_TRUE(transport.inner().put(*destination::manifest_object_key(generations[1].first),
                                    testing::bytes_of("not json")));
  // This overload starts with fresh ManifestReads on each call, so the replaced manifest is read
  // again instead of being taken from the earlier observation. Its generation never had an
  // ordinal, yet failing to read it still ends the pass.
  auto unreadable = observe_generations(transport, *summaries);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(unreadable.error().display().starts_with("backup generation '" +
                                                       generations[1].first + "' cannot be read: "))
      << unreadable.error().display();
  ASSERT_TRUE(
      destination.plain().delete_object(*destination::manifest_object_key(generations[1].first)));
  // A vanished manifest is an error too, not a skip: a partial count passed to lower_after_delete
  // would bring the watermark down too far.
  auto gone = observe_generations(transport, *summaries);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().display(),
            "this destination holds no complete backup generation '" + generations[1].first + "'");
}

}  // namespace
}  // namespace qm::reclaim_mark::reclaim_mark_test
