/*
 * Exercises the manifest lookup, the listing and the summaries against folder destinations, plain
 * and sealed, and the key parsing on its own. The destination tests first store manifest text
 * under the transport's script, then read through the scripted transport, which can reverse
 * listings, fail a chosen call and count calls. The two sealed tests go below the envelope through
 * plain(), once to read without the key and once to damage a stored file. Destinations are built
 * inside the tests, mostly one per case, so objects, call counts and planned failures do not carry
 * over from one case to the next.
 */
#include "backup/engine/generations.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "backup/objects/errors/backup.h"
#include "backup/objects/errors/destination.h"
#include "testing/backup/folder_destination.h"
#include "testing/backup/object_text.h"
#include "testing/backup/scripted_transport.h"

namespace qm::generations::generations_test {
namespace {

using destination::BackupManifest;
using destination::GenerationId;
using testing::TransportMember;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// Stands in as the hash of the snapshot and of the entries alike. None of those objects is stored,
// because these calls read manifests alone and summary_of adds up the recorded sizes.
constexpr std::string_view kSha =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Stops at the colon because the parser's own detail follows and differs with the input, so
// reasons are matched by this start rather than whole.
constexpr std::string_view kUnparsable =
    "backup could not be verified after writing (manifest): the backup manifest could not be "
    "read: ";

// Version 7 ids in ascending order.
const std::string kIdA = "0190a3c4-7b2e-7c11-9d4f-000000000001";
const std::string kIdB = "0190a3c4-7b2e-7c11-9d4f-000000000002";
const std::string kIdC = "0190a3c4-7b2e-7c11-9d4f-000000000003";
const std::string kIdD = "0190a3c4-7b2e-7c11-9d4f-000000000004";
const std::string kIdE = "0190a3c4-7b2e-7c11-9d4f-000000000005";
const std::string kIdF = "0190a3c4-7b2e-7c11-9d4f-000000000006";

// With the defaults the manifest records zero bytes. Sizes given here are the only input to a
// summary's byte count: entries {1} and snapshot 2 give 3.
BackupManifest manifest_of(std::string notebook_id, std::vector<std::uint64_t> entry_sizes = {},
                           std::uint64_t snapshot_size = 0) {
  BackupManifest manifest;
  manifest.notebook_id = std::move(notebook_id);
  manifest.created_at = 1'760'000'000;
  manifest.snapshot = {"notebook.db", snapshot_size, std::string(kSha)};
  for (std::size_t i = 0; i < entry_sizes.size(); ++i) {
    manifest.entries.push_back({"blobs/b" + std::to_string(i), entry_sizes[i], std::string(kSha)});
  }
  return manifest;
}

// The key is dereferenced unchecked, so `id` must be one that forms a valid key; the tests of a
// bad id call the loading functions directly instead.
std::string manifest_key(const GenerationId& id) {
  return destination::manifest_object_key(id)->text();
}

// The ids of a list, "legacy" for none.
template <class Generation>
std::vector<std::string> ids_of(const std::vector<Generation>& list) {
  // Works for readable and unreadable lists alike, since both element types carry an optional
  // generation_id.
  std::vector<std::string> out;
  for (const auto& generation : list) out.push_back(generation.generation_id.value_or("legacy"));
  return out;
}

// Stores `body` under `key` through the destination's own transport (sealed
// at a sealed destination), as a run would, past the script.
template <class Destination>
void put_text(Destination& destination, const std::string& key, std::string_view body) {
  // Writing through inner() keeps the setup out of the calls that the scripted transport numbers
  // and counts, so a test's call numbers start at its first read.
  auto put = destination.transport().inner().put(testing::key_of(key), testing::bytes_of(body));
  // A failed ASSERT returns from this helper only; the calling test goes on, with the failure
  // already recorded.
  ASSERT_TRUE(put.has_value()) << key << ": " << put.error().debug();
}

template <class Destination>
void put_manifest(Destination& destination, const GenerationId& id,
                  const BackupManifest& manifest) {
  put_text(destination, manifest_key(id), *manifest.to_json());
}

template <class Destination>
class Generations : public ::testing::Test {};

using FolderDestinations =
    ::testing::Types<testing::ScriptedDestination<testing::FolderDestination>,
                     testing::ScriptedDestination<testing::SealedFolderDestination>>;
// Instantiates the typed tests once per destination kind, so an expectation in them has to hold
// for plain and sealed storage alike.
TYPED_TEST_SUITE(Generations, FolderDestinations);

TYPED_TEST(Generations, ListsWhatTheDestinationHoldsInRunOrder) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> objects;  // key, body
    std::vector<std::string> readable;
    std::vector<std::pair<std::string, std::string>> unreadable;  // id, start of the reason
  };
  const std::string good = *manifest_of("nb").to_json();
  BackupManifest newer = manifest_of("nb");
  // The JSON stays well formed and only the version is raised, so the parser refuses it with a
  // text of its own, not with the kUnparsable start.
  newer.format_version = 2;
  // An object can drop out at three points: the prefix "generations/" leaves out "generationsX/",
  // listed_generation_id turns down keys that name no UUID, and a lookup that finds nothing adds
  // nothing. The capital-letter case takes the third way: its id is lowered to one ending in 00a,
  // and the get of that key finds no object.
  const std::vector<Case> cases = {
      {"only the legacy manifest", {{"manifest.json", good}}, {"legacy"}, {}},
      {"nothing", {}, {}, {}},
      {"keys that name no generation",
       {{"generations/" + kIdA + "/x/manifest.json", good},
        {"generations/" + kIdA + "/manifest.jsonx", good},
        {"generations/" + kIdA + "/format.json", good},
        {"generations/word/manifest.json", good},
        {"generations/legacy/manifest.json", good},
        {"generationsX/" + kIdA + "/manifest.json", good}},
       {},
       {}},
      // The folder tells case apart, as a case-sensitive store does.
      {"a capital-letter id whose small-letter key is absent",
       {{"generations/0190A3C4-7B2E-7C11-9D4F-00000000000A/manifest.json", good}},
       {},
       {}},
      {"a 32-digit id, looked up as listed",
       {{"generations/0190a3c47b2e7c119d4f000000000001/manifest.json", good}},
       {"0190a3c47b2e7c119d4f000000000001"},
       {}},
      {"a manifest that is not JSON",
       {{manifest_key(kIdA), "{\"format_version\": 1,"}},
       {},
       {{kIdA, std::string(kUnparsable)}}},
      {"a manifest of a newer format",
       {{manifest_key(kIdA), *newer.to_json()}},
       {},
       {{kIdA, "backup manifest format 2 is newer than this build supports (1)"}}},
      {"legacy and ids, readable and not, whatever the listing's order",
       {{manifest_key(kIdF), "not json"},
        {manifest_key(kIdE), good},
        {manifest_key(kIdD), "not json"},
        {manifest_key(kIdC), good},
        {manifest_key(kIdB), "not json"},
        {manifest_key(kIdA), good},
        {"manifest.json", good}},
       {"legacy", kIdA, kIdC, kIdE},
       {{kIdB, std::string(kUnparsable)},
        {kIdD, std::string(kUnparsable)},
        {kIdF, std::string(kUnparsable)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TypeParam destination;
    // Listings come back reversed, so the ascending ids expected below have to come from
    // sort_listing and not from the order in which the store happens to list.
    destination.transport().reverse_listings();
    for (const auto& [key, body] : c.objects) put_text(destination, key, body);

    auto listing = list_with_unreadable(destination.transport());
    ASSERT_TRUE(listing.has_value()) << listing.error().debug();
    EXPECT_EQ(ids_of(listing->readable), c.readable);
    // Must be an ASSERT: the loop below indexes the listing by the expected count and would run
    // past its end if fewer were found.
    ASSERT_EQ(ids_of(listing->unreadable).size(), c.unreadable.size());
    for (std::size_t i = 0; i < c.unreadable.size(); ++i) {
      EXPECT_EQ(listing->unreadable[i].generation_id, c.unreadable[i].first);
      EXPECT_TRUE(listing->unreadable[i].reason.starts_with(c.unreadable[i].second))
          << listing->unreadable[i].reason;
    }
    auto manifests = list_manifests(destination.transport());
    ASSERT_TRUE(manifests.has_value());
    EXPECT_EQ(ids_of(*manifests), c.readable);
    // One listing and one get per manifest key named, plus the legacy one.
    EXPECT_EQ(destination.transport().calls(TransportMember::List), 2);
  }
}

TYPED_TEST(Generations, ReadsOneManifestOrSaysWhyNot) {
  TypeParam destination;
  const BackupManifest legacy = manifest_of("legacy-notebook");
  put_manifest(destination, std::nullopt, legacy);
  put_manifest(destination, kIdA, manifest_of("nb"));
  // Valid JSON, but an array where a manifest is expected, so the object is found and yet does not
  // parse: unreadable, not absent.
  put_text(destination, manifest_key(kIdB), "[]");

  auto found = read_manifest(destination.transport(), std::nullopt);
  ASSERT_TRUE(found.has_value()) << found.error().debug();
  // Comparing the serialised text covers all that the manifest writes out, not just the notebook
  // id.
  EXPECT_EQ(*found->to_json(), *legacy.to_json());
  found = read_manifest(destination.transport(), kIdA);
  ASSERT_TRUE(found.has_value()) << found.error().debug();
  EXPECT_EQ(found->notebook_id, "nb");

  struct Case {
    GenerationId id;
    std::string error;  // its display text, or the start of it
  };
  // One case per way to fail: no object under the key, an object that does not parse, and an id
  // whose backslash makes manifest_object_key fail before any get is made.
  const std::vector<Case> cases = {
      {kIdC, "this destination holds no complete backup generation '" + kIdC + "'"},
      {kIdB, "backup generation '" + kIdB + "' cannot be read: " + std::string(kUnparsable)},
      {"a\\b", "invalid backup object key: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto failed = read_manifest(destination.transport(), c.id);
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().display().starts_with(c.error)) << failed.error().display();
  }
  // The same bad id one layer down: the key error comes back as an error of the lookup and is not
  // turned into an Absent or Unreadable outcome.
  auto bad_key = load_manifest_object(destination.transport(), "a\\b");
  ASSERT_FALSE(bad_key.has_value());
  EXPECT_EQ(bad_key.error().name(), "DestinationKeyInvalid");

  TypeParam empty;
  auto none = read_manifest(empty.transport(), std::nullopt);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().display(),
            "this destination holds no complete backup generation 'legacy'");
  // Holding nothing is an error only when one generation is asked for by id; a summary of an empty
  // destination succeeds with an empty list.
  auto summaries = summarise(empty.transport());
  ASSERT_TRUE(summaries.has_value());
  EXPECT_TRUE(summaries->empty());
}

TYPED_TEST(Generations, ATransportFailureFailsTheWholeListing) {
  const SvcFileError down = svc_error::DestinationUnavailable{"the destination went away"};
  // Gets: the legacy manifest, then five listed ones; the third of these fails.
  for (const auto& [member, call] : std::vector<std::pair<TransportMember, int>>{
           {TransportMember::Get, 4}, {TransportMember::Get, 1}, {TransportMember::List, 1}}) {
    TypeParam destination;
    for (const auto& id : {kIdA, kIdB, kIdC, kIdD, kIdE}) {
      put_manifest(destination, id, manifest_of("nb"));
    }
    // Planned after the manifests are stored, and counted per member: Get 4 is the fourth get,
    // whatever listing came between.
    destination.transport().fail_call(member, call, down);
    auto listing = list_with_unreadable(destination.transport());
    ASSERT_FALSE(listing.has_value());
    EXPECT_EQ(listing.error().display(), down.display());
    // The count shows that the work stops at the failure. For Get 4 the legacy lookup and two
    // listed manifests succeed, the next fails and the last two are not fetched. When the listing
    // itself fails, only the legacy get has been made, as it comes first.
    EXPECT_EQ(destination.transport().calls(TransportMember::Get),
              member == TransportMember::Get ? call : 1);
  }
}

TYPED_TEST(Generations, SummariesAddTheRecordedSizesSaturating) {
  struct Case {
    std::vector<std::uint64_t> entries;
    std::uint64_t snapshot;
    std::uint64_t bytes;
  };
  // summary_of starts from the snapshot and adds the entries in order. In the third case 100 +
  // (kMax - 50) already passes the limit and stays at kMax when 20 is added, where a wrapped sum
  // would give 69.
  const std::vector<Case> cases = {
      {{10, 20}, 100, 130},
      {{}, 0, 0},
      {{kMax - 50, 20}, 100, kMax},
      // The entries alone pass 2^64: a wrapped sum would read as 1.
      {{kMax, 2}, 0, kMax},
      {{1}, kMax, kMax},
  };
  for (const Case& c : cases) {
    TypeParam destination;
    BackupManifest manifest = manifest_of("nb", c.entries, c.snapshot);
    // A time before 1970 has to come through the JSON and the summary with its sign, as created_at
    // is signed.
    manifest.created_at = -5;
    put_manifest(destination, kIdA, manifest);
    auto summaries = summarise(destination.transport());
    ASSERT_TRUE(summaries.has_value()) << summaries.error().debug();
    ASSERT_EQ(summaries->size(), 1u);
    EXPECT_EQ(summaries->front(), (GenerationSummary{kIdA, "nb", c.bytes, -5}));
  }
  // The legacy generation is summarised like the others but keeps an empty id: 2 for the snapshot
  // plus 1 for the entry gives 3.
  TypeParam legacy_only;
  put_manifest(legacy_only, std::nullopt, manifest_of("old", {1}, 2));
  auto summaries = summarise(legacy_only.transport());
  ASSERT_TRUE(summaries.has_value());
  EXPECT_EQ(*summaries, (std::vector<GenerationSummary>{{std::nullopt, "old", 3, 1'760'000'000}}));
}

// What a sealed destination shows without its key, and a damaged object.
TEST(SealedGenerations, WithoutTheKeyEveryGenerationIsUnreadable) {
  testing::ScriptedDestination<testing::SealedFolderDestination> destination;
  put_manifest(destination, std::nullopt, manifest_of("nb"));
  put_manifest(destination, kIdA, manifest_of("nb"));
  put_manifest(destination, kIdB, manifest_of("nb"));

  // plain() hands out the sealed bytes as they are stored, so the get succeeds and it is the parse
  // that fails. That is why the reasons begin with kUnparsable and not with an encryption error.
  // Keys are readable without the key, so the ids are still listed.
  auto listing = list_with_unreadable(destination.plain());
  ASSERT_TRUE(listing.has_value()) << listing.error().debug();
  EXPECT_TRUE(listing->readable.empty());
  EXPECT_EQ(ids_of(listing->unreadable), (std::vector<std::string>{"legacy", kIdA, kIdB}));
  for (const auto& generation : listing->unreadable) {
    EXPECT_TRUE(generation.reason.starts_with(kUnparsable)) << generation.reason;
  }
}

TEST(SealedGenerations, AFlippedByteMakesThatGenerationUnreadable) {
  testing::ScriptedDestination<testing::SealedFolderDestination> destination;
  put_manifest(destination, kIdA, manifest_of("nb"));
  put_manifest(destination, kIdB, manifest_of("nb"));
  const auto file = destination.plain().root() / manifest_key(kIdA);
  std::string sealed = testing::read_text(file);
  // Flipping one bit by XOR changes the byte whatever its value was and leaves the file's length
  // as it was.
  sealed[sealed.size() / 2] = static_cast<char>(sealed[sealed.size() / 2] ^ 0x01);
  testing::write_text(file, sealed);

  const std::string corrupt =
      "backup object '" + manifest_key(kIdA) + "' is damaged and failed its authentication check";
  auto listing = list_with_unreadable(destination.transport());
  ASSERT_TRUE(listing.has_value()) << listing.error().debug();
  EXPECT_EQ(ids_of(listing->readable), (std::vector<std::string>{kIdB}));
  // The damage stays with its own generation: kIdB is still readable, and the listing as a whole
  // succeeds. The reason is compared in full, as it is the display text of the envelope's error
  // passed on unaltered.
  EXPECT_EQ(listing->unreadable, (std::vector<UnreadableGeneration>{{kIdA, corrupt}}));
  auto read = read_manifest(destination.transport(), kIdA);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().display(), "backup generation '" + kIdA + "' cannot be read: " + corrupt);
}

TEST(ListedGenerationId, TakesUuidsInAnyFormAndLowersTheirLetters) {
  // Lowering changes letters only: braces, the "urn:uuid:" start and the lack of hyphens are kept,
  // because the result is used to form the key that is fetched. "legacy" gives none here although
  // a request accepts the word, as the parsed id is then empty.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"generations/" + kIdA + "/manifest.json", kIdA},
      {"generations/0190A3C4-7B2E-7C11-9D4F-00000000000A/manifest.json",
       "0190a3c4-7b2e-7c11-9d4f-00000000000a"},
      {"generations/0190A3C47B2E7C119D4F00000000000A/manifest.json",
       "0190a3c47b2e7c119d4f00000000000a"},
      {"generations/{" + kIdA + "}/manifest.json", "{" + kIdA + "}"},
      {"generations/urn:uuid:" + kIdA + "/manifest.json", "urn:uuid:" + kIdA},
      {"generations//manifest.json", std::nullopt},
      {"generations/legacy/manifest.json", std::nullopt},
      {"generations/" + kIdA + "x/manifest.json", std::nullopt},
      {"generations/" + kIdA + "/manifest.json/x", std::nullopt},
      {"manifest.json", std::nullopt},
  };
  for (const auto& [key, id] : cases) EXPECT_EQ(listed_generation_id(key), id) << key;
}

}  // namespace
}  // namespace qm::generations::generations_test
