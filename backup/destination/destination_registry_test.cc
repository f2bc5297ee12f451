/*
 * Runs the registry against real files in a temporary folder and, separately, edits it purely in
 * memory. The file tests write JSON text, load it, sometimes edit and save, then compare the
 * resulting text or rows with what was written. Expected positions and counts follow from 64
 * served rows at most, with the other rows kept in place. The in-memory tests pin down the order
 * of the checks, since that order decides which error a caller gets.
 */
#include "backup/destination/destination_registry.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "backup/objects/errors/destination.h"
#include "testing/process/python_json.h"
#include "testing/test_support.h"

namespace qm::destination::destination_registry_test {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Sixty-four hex digits read as a certificate pin, while the cases below show that 63 do not. The
// parentheses matter: braces would make a two-character string out of 64 and 'a'.
const std::string kPin(64, 'a');

// A usable version-2 row, with its keys in the order a save writes them. ordered_json keeps that
// order, so rows can be compared with saved ones, key order included; cases then break one key at
// a time.
ordered_json store_row(std::string id, std::string bucket = "b") {
  return {{"id", std::move(id)},         {"nickname", "n"}, {"kind", "object-store"},
          {"bucket", std::move(bucket)}, {"region", "r"},   {"host", "h"},
          {"addressing", "path"}};
}

// The host counterpart of store_row, usable as it stands, so a case that changes one key knows
// that key is what decided the outcome.
ordered_json host_row(std::string id, std::string address = "10.0.0.52:9443") {
  return {{"id", std::move(id)},
          {"nickname", "n"},
          {"kind", "host"},
          {"address", std::move(address)},
          {"fingerprint", kPin}};
}

// The version is a 32-bit number here, so the case one past that range has to spell out its
// envelope as text.
std::string file_text(std::uint32_t version, const ordered_json& rows) {
  return ordered_json{{"schema_version", version}, {"destinations", rows}}.dump(2);
}

// The defaults match those of store_row, so the same destination can be given as a row in the file
// or as a location in memory.
ObjectStoreLocation store(std::string bucket = "b", std::string region = "r",
                          std::string host = "h") {
  return {std::move(bucket), std::move(region), std::move(host), ObjectStoreAddressing::Path};
}

// Gives each test an application data folder of its own, which does not exist until write or a
// save makes it. The space in its name also takes paths with blanks through load and save.
class RegistryFileTest : public ::testing::Test {
 protected:
  // Spelled out instead of asked of file_path, so a change of folder or file name in the registry
  // shows up as failing tests.
  fs::path file() const { return app_data_ / "quillmark" / "backup-destinations.json"; }
  // The parent folders are made first, since the file cannot be created without them; a second
  // write replaces the text of the first.
  void write(std::string_view text) {
    fs::create_directories(file().parent_path());
    testing::write_text(file(), text);
  }
  SvcResult<DestinationRegistry> load() const { return DestinationRegistry::load(app_data_); }
  // Folds a load into one word for the tables: "read" on success, the fault's name for an
  // unreadable registry, and the debug text for any other error, so that a mismatch prints what
  // really came back.
  std::string fault_of(const SvcResult<DestinationRegistry>& r) const {
    if (r) return "read";
    const auto* e = r.error().get<svc_error::BackupRegistryUnreadable>();
    return e ? std::string(registry_fault_name(e->fault)) : r.error().debug();
  }

  // Must stay above app_data_, whose initialiser uses it: members are initialised in the order
  // they are declared.
  testing::TempDir tmp_;
  fs::path app_data_ = tmp_ / "app data";
};

// The first load runs before anything is written, so it covers a missing folder and file. The
// table then replaces the file's text case by case.
TEST_F(RegistryFileTest, TheEnvelopeDecidesWhetherTheFileReads) {
  auto none = load();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->destinations().empty());
  EXPECT_EQ(none->skipped_rows(), 0u);

  // Neighbouring cases mark the limits. An empty file reads but a single blank does not;
  // 4294967295 still fits 32 bits and is a future version, while 4294967296 is malformed. A
  // repeated envelope key is refused even with equal values, yet an unknown key is ignored. The
  // last case shows the version being judged before the rows: "destinations" is 7, and the answer
  // is still FutureSchema.
  const struct {
    std::string text;
    std::string fault;  // "read" when it reads
  } cases[] = {
      {"", "read"},
      {" ", "Malformed"},
      {"{\"schema_version\": 2, \"destinations\": []}\n\t", "read"},
      {file_text(0, ordered_json::array()), "Malformed"},
      {file_text(3, ordered_json::array()), "FutureSchema"},
      {file_text(4294967295u, ordered_json::array()), "FutureSchema"},
      {R"({"schema_version": 4294967296, "destinations": []})", "Malformed"},
      {R"({"schema_version": 2, "schema_version": 2, "destinations": []})", "Malformed"},
      {R"({"schema_version": 2, "destinations": [], "destinations": []})", "Malformed"},
      {R"({"schema_version": 2})", "Malformed"},
      {R"({"schema_version": 2, "destinations": {}})", "Malformed"},
      {R"([2, []])", "Malformed"},
      {R"({"schema_version": 2, "destinations": []} {})", "Malformed"},
      {R"({"destinations": [], "other": 1, "schema_version": 1})", "read"},
      {R"({"schema_version": 3, "destinations": 7})", "FutureSchema"},
  };
  for (const auto& c : cases) {
    write(c.text);
    EXPECT_EQ(fault_of(load()), c.fault) << c.text;
  }
}

// The registry holds a row, so a save that skipped its guard read would visibly change the file.
TEST_F(RegistryFileTest, ASaveNeverReplacesAFileItCannotRead) {
  DestinationRegistry registry;
  ASSERT_TRUE(registry.add("mine", store()).has_value());
  // The last text is wrapped in std::string so that the three pairs share one type, which a braced
  // list in a range-for needs.
  for (const auto& [text, fault] : {std::pair{file_text(0, ordered_json::array()), "Malformed"},
                                    std::pair{file_text(3, ordered_json::array()), "FutureSchema"},
                                    std::pair{std::string("{\"schema"), "Malformed"}}) {
    write(text);
    auto saved = DestinationRegistry::save(app_data_, registry);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().display(),
              std::string("the backup destination registry could not be read: ") + fault);
    EXPECT_EQ(testing::read_text(file()), text);
    // The folder's listing shows that the refused save left no temporary file beside the registry.
    EXPECT_EQ(testing::names_in(file().parent_path()),
              std::vector<std::string>{"backup-destinations.json"});
  }
}

// Each case is a file with a single row, so served means one destination and none skipped, and not
// served means the reverse. The load itself has to succeed in both: a bad row does not make the
// file unreadable.
TEST_F(RegistryFileTest, RowsAreReadByTheirFilesVersion) {
  const struct {
    std::string name;
    std::uint32_t version;
    ordered_json row;
    bool served;
  } cases[] = {
      {"object store", 2, store_row("a"), true},
      {"host", 2, host_row("a"), true},
      {"IPv6 host, padded", 2, host_row("a", " [::1]:9443\t"), true},
      {"no kind", 2,
       [] {
         // Version 2 needs the "kind"; the same row without it is served from a version-1 file
         // further down.
         auto r = store_row("a");
         r.erase("kind");
         return r;
       }(),
       false},
      {"kind Host", 2,
       [] {
         auto r = host_row("a");
         r["kind"] = "Host";
         return r;
       }(),
       false},
      {"kind object_store", 2,
       [] {
         auto r = store_row("a");
         r["kind"] = "object_store";
         return r;
       }(),
       false},
      {"addressing Path", 2,
       [] {
         auto r = store_row("a");
         r["addressing"] = "Path";
         return r;
       }(),
       false},
      {"addressing {path: null}", 2,
       [] {
         auto r = store_row("a");
         // A one-key object with a null value is accepted in place of the plain word "path"; the
         // next case shows that any other value, here 1, is not.
         r["addressing"] = {{"path", nullptr}};
         return r;
       }(),
       true},
      {"addressing {path: 1}", 2,
       [] {
         auto r = store_row("a");
         r["addressing"] = {{"path", 1}};
         return r;
       }(),
       false},
      {"bucket of spaces", 2, store_row("a", "   "), false},
      // Texts that would add lines to a request's head are not served.
      {"bucket with a line break", 2, store_row("a", "b\r\nX-Injected: 1"), false},
      {"host address with a line feed", 2, host_row("a", "10.0.0.52:9443\n"), false},
      {"nickname with a carriage return", 2,
       [] {
         auto r = store_row("a");
         r["nickname"] = "n\rX";
         return r;
       }(),
       false},
      {"region with a tab", 2,
       [] {
         auto r = store_row("a");
         // The tab is the one C0 control let through, and the region is still "r" once trimmed, so
         // neither check stops this row.
         r["region"] = "r\t";
         return r;
       }(),
       true},
      {"empty region", 2,
       [] {
         auto r = store_row("a");
         r["region"] = "";
         return r;
       }(),
       false},
      {"nickname of spaces", 2,
       [] {
         auto r = store_row("a");
         // Not empty as stored, but nothing is left after trimming, which is what counts for a
         // name.
         r["nickname"] = " \t";
         return r;
       }(),
       false},
      {"id of spaces", 2, store_row("  "), false},
      {"no id", 2,
       [] {
         auto r = store_row("a");
         r.erase("id");
         return r;
       }(),
       false},
      {"nickname a number", 2,
       [] {
         auto r = store_row("a");
         r["nickname"] = 1;
         return r;
       }(),
       false},
      {"host name and port", 2, host_row("a", "backup.local:9443"), false},
      {"address without port", 2, host_row("a", "10.0.0.52"), false},
      {"63-digit fingerprint", 2,
       [] {
         auto r = host_row("a");
         r["fingerprint"] = std::string(63, 'a');
         return r;
       }(),
       false},
      {"dashed fingerprint", 2,
       [] {
         auto r = host_row("a");
         // Four digits, a dash and sixty more: 64 digits once the dash is left out, so the pin is
         // usable.
         r["fingerprint"] = "aaaa-" + std::string(60, 'a');
         return r;
       }(),
       true},
      {"host without fingerprint", 2,
       [] {
         auto r = host_row("a");
         r.erase("fingerprint");
         return r;
       }(),
       false},
      {"cached id a number", 2,
       [] {
         auto r = store_row("a");
         // The cached id is optional, but one of the wrong type costs the whole row, not just that
         // key.
         r["cached_destination_id"] = 5;
         return r;
       }(),
       false},
      {"an array", 2, ordered_json::array({"a", "n", "object-store", "b", "r", "h", "path"}),
       false},
      {"a text", 2, "row", false},
      {"version 1", 1,
       [] {
         auto r = store_row("a");
         r.erase("kind");
         return r;
       }(),
       true},
      {"version 1, kind host, store keys", 1,
       [] {
         auto r = store_row("a");
         // "kind" has no say in a version-1 file: this row is served for its object-store keys,
         // and the host row in the next case is skipped for want of them.
         r["kind"] = "host";
         return r;
       }(),
       true},
      {"version 1, kind host, host keys", 1, host_row("a"), false},
  };
  for (const auto& c : cases) {
    write(file_text(c.version, ordered_json::array({c.row})));
    auto registry = load();
    ASSERT_TRUE(registry.has_value()) << c.name;
    EXPECT_EQ(registry->destinations().size(), c.served ? 1u : 0u) << c.name;
    EXPECT_EQ(registry->skipped_rows(), c.served ? 0u : 1u) << c.name;
  }
}

// Inside a row a repeated key is allowed, unlike in the envelope: "bucket" is first "x", then "b",
// and "b" is what loads. A null cached id reads as none.
TEST_F(RegistryFileTest, RowKeysAnyOrderTheLastOfARepeatedKeyCounts) {
  write(R"({"destinations": [{"addressing": "virtual-hosted", "host": "h", "bucket": "x",)"
        R"( "region": "r", "kind": "object-store", "nickname": " n ", "id": "a",)"
        R"( "bucket": "b", "cached_destination_id": null, "extra": [1]}], "schema_version": 2})");
  auto registry = load();
  ASSERT_TRUE(registry.has_value());
  ASSERT_EQ(registry->destinations().size(), 1u);
  const StoredEntry& entry = registry->destinations()[0];
  EXPECT_EQ(entry.id, "a");
  EXPECT_EQ(entry.nickname, " n ");  // kept as stored
  EXPECT_EQ(entry.location, StoredAddress(ObjectStoreLocation{
                                "b", "r", "h", ObjectStoreAddressing::VirtualHosted}));
  EXPECT_FALSE(entry.cached_destination_id.has_value());

  ASSERT_TRUE(DestinationRegistry::save(app_data_, *registry).has_value());
  // The save puts the keys in its own order and drops both the unknown "extra" and the null cached
  // id. The exact text also fixes the two-space indent and the absence of a final line break.
  EXPECT_EQ(testing::read_text(file()),
            "{\n  \"schema_version\": 2,\n  \"destinations\": [\n    {\n      \"id\": \"a\",\n"
            "      \"nickname\": \" n \",\n      \"kind\": \"object-store\",\n"
            "      \"bucket\": \"b\",\n      \"region\": \"r\",\n      \"host\": \"h\",\n"
            "      \"addressing\": \"virtual-hosted\"\n    }\n  ]\n}");
}

TEST_F(RegistryFileTest, UnreadRowsAreWrittenBackInTheirPlaces) {
  // 66 usable rows with an unreadable one at 10: 64 are served, and the
  // unreadable row and the last two usable ones are counted.
  ordered_json rows = ordered_json::array();
  // The extra row shifts what follows: up to 9, row i is at rows[i], and from 10 on at rows[i +
  // 1]. So "h63", the last one served, is at 64, and the two usable rows left over are at 65 and
  // 66.
  for (int i = 0; i < 66; ++i) {
    if (i == 10) rows.push_back({{"id", "broken"}, {"kind", "nas"}, {"share", "//x"}});
    rows.push_back(i % 2 ? host_row("h" + std::to_string(i)) : store_row("s" + std::to_string(i)));
  }
  rows[3]["future"] = {{"x", nullptr}};  // a served row's unknown key goes
  // This row is past the limit, so its null must survive the save, though a served row would lose
  // it.
  rows[66]["cached_destination_id"] = nullptr;
  write(file_text(2, rows));
  auto registry = load();
  ASSERT_TRUE(registry.has_value());
  EXPECT_EQ(registry->destinations().size(), 64u);
  EXPECT_EQ(registry->skipped_rows(), 3u);
  EXPECT_EQ(registry->destinations().back().id, "h63");

  // Saved as it is, the file keeps all 67 rows, the unread ones unchanged.
  ASSERT_TRUE(DestinationRegistry::save(app_data_, *registry).has_value());
  // Saved before any edit, so positions in the file can be compared one to one with those in rows.
  const ordered_json as_loaded = ordered_json::parse(testing::read_text(file()))["destinations"];
  ASSERT_EQ(as_loaded.size(), 67u);
  for (const std::size_t unread : {10u, 65u, 66u}) EXPECT_EQ(as_loaded[unread], rows[unread]);
  EXPECT_EQ(as_loaded[11]["id"], "s10");

  // Edits around them: served rows removed before the unread one, one
  // added once the unread rows leave room. The unread rows keep their
  // neighbours.
  ASSERT_TRUE(registry->remove("s2"));
  auto full = registry->add("new", store());
  ASSERT_FALSE(full.has_value());  // unread rows count towards the 64
  EXPECT_EQ(full.error().display(), "the backup destination registry is full (64 destinations)");
  ASSERT_TRUE(registry->remove("s4"));
  ASSERT_TRUE(registry->remove("s6"));
  // Now 61 served and 3 unread make exactly 64, which is still full. Removing "s8" brings the
  // total to 63, and one add fits.
  ASSERT_FALSE(registry->add("new", store()).has_value());
  ASSERT_TRUE(registry->remove("s8"));
  ASSERT_TRUE(registry->add("new", store()).has_value());
  ASSERT_TRUE(DestinationRegistry::save(app_data_, *registry).has_value());

  const ordered_json saved = ordered_json::parse(testing::read_text(file()));
  const ordered_json& out = saved["destinations"];
  ASSERT_EQ(out.size(), 64u);
  // Four of the ten served rows ahead of the unreadable one are gone, so it moves from 10 to 6,
  // right behind "h9".
  EXPECT_EQ(out[5]["id"], "h9");  // s0 h1 h3 h5 h7 h9, then the unreadable row
  EXPECT_EQ(out[6], rows[10]);
  EXPECT_EQ(out[7]["id"], "s10");
  EXPECT_EQ(out[60]["id"], "h63");
  // These two stood after 64 served rows and now stand after 60. The added row is the 61st served
  // one, so it is written behind them, at 63.
  EXPECT_EQ(out[61], rows[65]);  // the usable rows past the 64th
  EXPECT_EQ(out[62], rows[66]);
  EXPECT_EQ(out[63]["nickname"], "new");
  EXPECT_EQ(out[2]["id"], "h3");
  EXPECT_FALSE(out[2].contains("future"));
}

// Of the 65 usable rows, 64 are served; "s64" and the damaged row are the two skipped. The second
// load reads the version-2 file and must find the same rows and the same count.
TEST_F(RegistryFileTest, AVersionOneFileIsWrittenAsVersionTwo) {
  ordered_json rows = ordered_json::array();
  for (int i = 0; i < 65; ++i) {
    auto row = store_row("s" + std::to_string(i));
    row.erase("kind");
    rows.push_back(row);
  }
  rows.push_back({{"id", "damaged"}});
  write(file_text(1, rows));
  auto registry = load();
  ASSERT_TRUE(registry.has_value());
  EXPECT_EQ(registry->skipped_rows(), 2u);
  ASSERT_TRUE(DestinationRegistry::save(app_data_, *registry).has_value());

  auto again = load();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->destinations(), registry->destinations());
  EXPECT_EQ(again->skipped_rows(), 2u);
  const ordered_json saved = ordered_json::parse(testing::read_text(file()));
  EXPECT_EQ(saved["schema_version"], 2);
  // The usable row past the 64th keeps every key and gains its kind.
  const ordered_json upgraded = {{"id", "s64"},         {"nickname", "n"}, {"kind", "object-store"},
                                 {"bucket", "b"},       {"region", "r"},   {"host", "h"},
                                 {"addressing", "path"}};
  // Compared as text, so the place of the added "kind", between the nickname and the bucket, is
  // checked as well as its value.
  EXPECT_EQ(saved["destinations"][64].dump(), upgraded.dump());
  // A row that was not readable gains no "kind"; it goes back exactly as it came.
  EXPECT_EQ(saved["destinations"][65], rows[65]);

  // Once a row goes, the upgraded one is served.
  ASSERT_TRUE(again->remove("s0"));
  ASSERT_TRUE(DestinationRegistry::save(app_data_, *again).has_value());
  EXPECT_EQ(load()->destinations().back().id, "s64");
}

// Uses the text that JSON writers tend to format differently: quotes, backslashes, control
// characters, letters outside ASCII, one character beyond 16 bits, and empty arrays and objects.
TEST_F(RegistryFileTest, TheWrittenFileIsWhatPythonWritesOfIt) {
  ordered_json rows = ordered_json::array();
  rows.push_back(store_row("a"));
  rows.push_back(host_row("b", "[fe80::1]:9443"));
  rows.push_back({{"id", "kept"},
                  {"n", {1, -2, "Zürich ☃ \x01", nullptr, true, {{"x", ordered_json::object()}}}}});
  rows.back()["empty"] = ordered_json::array();
  // A control character other than the tab would keep the row from being
  // served; the kept row above carries one.
  rows[0]["nickname"] = "Zürich \"quoted\" \\ \t ☃ 𝄞";
  // This row is served, so its null is read as no cached id and the key is missing from the saved
  // file.
  rows[1]["cached_destination_id"] = nullptr;
  write(file_text(2, rows));
  auto registry = load();
  ASSERT_TRUE(registry.has_value());
  // Answers none although the id was recorded, since there was no earlier id to report.
  ASSERT_EQ(registry->set_cached_destination_id("a", "dest-1"), std::nullopt);
  ASSERT_TRUE(DestinationRegistry::save(app_data_, *registry).has_value());
  const std::string text = testing::read_text(file());
  // Python is handed the saved text itself, so this compares formatting only; the checks below
  // look at the content.
  EXPECT_EQ(text, testing::python_pretty_json(text));
  const ordered_json saved = ordered_json::parse(text);
  EXPECT_FALSE(saved["destinations"][1].contains("cached_destination_id"));
  EXPECT_EQ(saved["destinations"][0]["cached_destination_id"], "dest-1");
}

// Works in memory only. Cases with two things wrong show which is reported: the empty name wins
// over the host "x", and a host name in the address wins over the bad fingerprint.
TEST(DestinationRegistryEdits, AddChecksCapacityFirstThenNameThenLocation) {
  DestinationRegistry registry;
  // The one accepted case comes last. The host "h\0x" is built with an explicit length of 3,
  // because a plain literal would end at the zero byte and leave a valid "h".
  const struct {
    std::string nickname;
    StoredAddress location;
    std::string reason;  // empty when added
  } cases[] = {
      {"  ", store(), "the destination needs a name"},
      {"", HostLocation{"x", "y"}, "the destination needs a name"},
      {"n", store(" ", "r", "h"), "bucket, region and host are all required"},
      {"n", store("b", "", "h"), "bucket, region and host are all required"},
      {"n", store("b", "r", "\t"), "bucket, region and host are all required"},
      {"nick\rname", store(), "the nickname holds a line break or another control character"},
      {"n", store("b\r\nX-Injected: 1"),
       "the bucket holds a line break or another control character"},
      {"n", store("b", "us-east-1\n"),
       "the region holds a line break or another control character"},
      {"n", store("b", "r", "s3.example.com\r\nHost: elsewhere"),
       "the host holds a line break or another control character"},
      {"n", store("b", "r", std::string("h\0x", 3)),
       "the host holds a line break or another control character"},
      {"n", HostLocation{"10.0.0.52:9443\r\n", kPin},
       "the address holds a line break or another control character"},
      {"n", HostLocation{"backup.local:9443", kPin},
       "a Quillmark host is an address and a port, like 10.0.0.52:9443 — not a name"},
      {"n", HostLocation{"backup.local:9443", "no pin"},
       "a Quillmark host is an address and a port, like 10.0.0.52:9443 — not a name"},
      {"n", HostLocation{"10.0.0.52:9443", std::string(63, 'a')},
       "the pairing code did not carry a usable certificate pin"},
      {" padded ", HostLocation{" 10.0.0.52:9443 ", kPin}, ""},
  };
  for (const auto& c : cases) {
    auto id = registry.add(c.nickname, c.location);
    if (c.reason.empty()) {
      // The message is evaluated only when the assertion fails, which is also the only time id
      // holds an error to display.
      ASSERT_TRUE(id.has_value()) << c.nickname << ": " << id.error().display();
    } else {
      ASSERT_FALSE(id.has_value()) << c.reason;
      EXPECT_EQ(id.error().display(),
                "the backup destination could not be registered: " + c.reason);
    }
  }
  ASSERT_EQ(registry.destinations().size(), 1u);
  const StoredEntry& added = registry.destinations()[0];
  EXPECT_EQ(added.nickname, "padded");
  // The address keeps its blanks although the nickname lost its own: trimming serves the check,
  // not what is stored.
  EXPECT_EQ(std::get<HostLocation>(added.location).address, " 10.0.0.52:9443 ");
  // A UUID in text form has 36 characters, and its version digit follows two groups and two
  // dashes: 8 + 1 + 4 + 1 = 14.
  EXPECT_EQ(added.id.size(), 36u);
  EXPECT_EQ(added.id[14], '4');
  EXPECT_FALSE(added.cached_destination_id.has_value());

  while (registry.destinations().size() < 64) ASSERT_TRUE(registry.add("n", store()).has_value());
  // The name and the location are both bad, yet the answer is that the registry is full, so
  // capacity is checked first.
  auto full = registry.add("", HostLocation{"x", "y"});
  ASSERT_FALSE(full.has_value());
  const auto* error = full.error().get<svc_error::BackupRegistryFull>();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->max, 64u);
  EXPECT_EQ(registry.destinations().size(), 64u);
}

// Two rows are used so that edits to the first can be seen to leave the second alone.
TEST(DestinationRegistryEdits, UpdateKeepsTheCachedIdOnlyForTheSameLocation) {
  DestinationRegistry registry;
  const std::string id = *registry.add("first", store());
  const std::string other = *registry.add("second", store());

  EXPECT_EQ(registry.set_cached_destination_id(id, "d1"), std::nullopt);  // none before
  EXPECT_EQ(registry.set_cached_destination_id(id, "d1"), std::nullopt);  // the same
  EXPECT_EQ(registry.set_cached_destination_id(id, "d2"), "d1");
  EXPECT_EQ(registry.set_cached_destination_id("missing", "d3"), std::nullopt);
  // Thirty-five of the 36 characters: a prefix of an id does not match its row.
  EXPECT_EQ(registry.set_cached_destination_id(id.substr(0, 35), "d3"), std::nullopt);

  // The location equals the stored one, so only the name changes and "d2" stays.
  ASSERT_TRUE(registry.update(id, " renamed ", store()).has_value());
  EXPECT_EQ(registry.find(id)->nickname, "renamed");
  EXPECT_EQ(registry.find(id)->cached_destination_id, "d2");

  ObjectStoreLocation virtual_hosted = store();
  // Bucket, region and host stay the same; a different addressing alone is enough to drop the
  // cached id.
  virtual_hosted.addressing = ObjectStoreAddressing::VirtualHosted;
  ASSERT_TRUE(registry.update(id, "renamed", virtual_hosted).has_value());
  EXPECT_EQ(registry.find(id)->cached_destination_id, std::nullopt);
  EXPECT_EQ(registry.find(id)->id, id);

  // The id exists here, so the refusal comes from the name alone; the next update has a good name
  // and fails on the id.
  auto bad = registry.update(id, "", store());
  EXPECT_EQ(bad.error().display(),
            "the backup destination could not be registered: the destination needs a name");
  auto unknown = registry.update("unknown", "n", store());
  EXPECT_EQ(unknown.error().display(), "the destination registry holds no entry with that id");
  // The checks come before the lookup.
  auto both = registry.update("unknown", "n", store(""));
  EXPECT_EQ(both.error().display(),
            "the backup destination could not be registered: bucket, region and host are all "
            "required");
  EXPECT_EQ(registry.find(other)->nickname, "second");
  EXPECT_EQ(registry.find("unknown"), nullptr);

  // The second call finds nothing left to remove and says so, and the first row is still there.
  EXPECT_TRUE(registry.remove(other));
  EXPECT_FALSE(registry.remove(other));
  EXPECT_EQ(registry.destinations().size(), 1u);
}

}  // namespace qm::destination::destination_registry_test
