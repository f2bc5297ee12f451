// The form of key lists: the check the build runs on hosts.sha256 (through
// the real build tool too), and the list compiled into the program.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "api-host/link_open/blocklist/blocklist.h"
#include "testing/link_open/blocklist.h"

namespace qm::link_open {
namespace {

namespace fs = std::filesystem;
using Kind = KeyListError::Kind;

// Three keys in order, as the script writes them.
struct Lines {
  Lines() {
    const std::string list = testing::script_key_list({"a.example", "b.example", "c.example"});
    EXPECT_EQ(list.size(), 3 * kKeyLineBytes) << list;
    first = list.substr(0, 12);
    second = list.substr(13, 12);
    third = list.substr(26, 12);
  }
  std::string first, second, third;
};

struct FormCase {
  const char* fault;
  std::string text;
  Kind kind;
  std::size_t line;
};

std::vector<FormCase> faulty_lists() {
  const Lines l;
  std::string upper = l.first;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return {
      {"upper-case digits", upper + "\n" + l.second + "\n", Kind::kBadLine, 1},
      {"11 digits", l.first.substr(1) + "\n", Kind::kBadLine, 1},
      {"13 digits", l.first + "0\n", Kind::kBadLine, 1},
      {"not hexadecimal", l.first + "\n" + l.second.substr(0, 11) + "g\n", Kind::kBadLine, 2},
      {"carriage return", l.first + "\r\n" + l.second + "\r\n", Kind::kBadLine, 1},
      {"blank line", l.first + "\n\n" + l.second + "\n", Kind::kBadLine, 2},
      {"leading blank", " " + l.first + "\n", Kind::kBadLine, 1},
      {"a bad last line", l.first + "\nx", Kind::kBadLine, 2},
      {"disorder", l.second + "\n" + l.first + "\n" + l.third + "\n", Kind::kOutOfOrder, 2},
      {"duplicate", l.first + "\n" + l.second + "\n" + l.second + "\n" + l.third + "\n",
       Kind::kDuplicate, 3},
      {"no final line feed", l.first + "\n" + l.second + "\n" + l.third, Kind::kNoFinalLineFeed, 3},
  };
}

TEST(KeyListForm, AListMadeByTheScriptHasTheForm) {
  const Lines l;
  const std::string text = l.first + "\n" + l.second + "\n" + l.third + "\n";
  EXPECT_TRUE(check_key_list(text));
  auto list = HostKeyList::from_text(text);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 3u);
  EXPECT_TRUE(check_key_list("")) << "no keys at all is a list";
}

TEST(KeyListForm, EachFaultIsRefusedAtItsLine) {
  for (const FormCase& c : faulty_lists()) {
    const auto checked = check_key_list(c.text);
    ASSERT_FALSE(checked) << c.fault;
    EXPECT_EQ(checked.error().kind, c.kind) << c.fault;
    EXPECT_EQ(checked.error().line, c.line) << c.fault;
    EXPECT_FALSE(HostKeyList::from_text(c.text)) << c.fault;
  }
  EXPECT_EQ(describe({Kind::kDuplicate, 3}), "line 3: repeats the line above it");
}

// Runs the build's checker on `text`; answers its exit status, and whether it
// wrote the embedding source.
struct EmbedRun {
  int status;
  std::string source;
};
EmbedRun run_embed_tool(const qm::testing::TempDir& dir, const std::string& text) {
  qm::testing::write_text(dir / "hosts.sha256", text);
  fs::remove(dir / "out.cc");
  const auto run = testing::run_program(
      {QM_BLOCKLIST_EMBED, (dir / "hosts.sha256").string(), (dir / "out.cc").string()});
  return {run.status, qm::testing::read_text(dir / "out.cc")};
}

TEST(KeyListForm, TheBuildRefusesAListOfTheWrongFormAndWritesNothing) {
  const qm::testing::TempDir dir;
  for (const FormCase& c : faulty_lists()) {
    const EmbedRun run = run_embed_tool(dir, c.text);
    EXPECT_EQ(run.status, 1) << c.fault;
    EXPECT_EQ(run.source, "") << c.fault;
  }
  EXPECT_EQ(run_embed_tool(dir, "").status, 1) << "an empty list would switch the check off";
  EXPECT_EQ(qm::testing::names_in(dir.path()), std::vector<std::string>{"hosts.sha256"})
      << "no temporary file is left behind";

  const Lines l;
  const EmbedRun good = run_embed_tool(dir, l.first + "\n" + l.second + "\n");
  EXPECT_EQ(good.status, 0);
  EXPECT_NE(good.source.find(".incbin \\\"" + (dir / "hosts.sha256").string() + "\\\""),
            std::string::npos)
      << good.source;
}

TEST(ShippedList, TheEmbeddedBytesAreTheCheckedInFile) {
  const std::string file =
      qm::testing::read_text(testing::source_dir() + "/api-host/link_open/blocklist/hosts.sha256");
  const HostKeyList shipped = HostKeyList::shipped();
  ASSERT_FALSE(file.empty());
  EXPECT_TRUE(shipped.text() == file)
      << "embedded " << shipped.text().size() << " bytes, file " << file.size();
  EXPECT_TRUE(check_key_list(shipped.text()));
  EXPECT_EQ(shipped.size(), file.size() / kKeyLineBytes);
}

TEST(ShippedList, ItsFirstAndLastKeysAreFound) {
  const HostKeyList shipped = HostKeyList::shipped();
  const std::string_view text = shipped.text();
  HostKey first{}, last{};
  text.copy(first.data(), kKeyDigits, 0);
  text.copy(last.data(), kKeyDigits, text.size() - kKeyLineBytes);
  EXPECT_TRUE(shipped.contains(first));
  EXPECT_TRUE(shipped.contains(last));
}

}  // namespace
}  // namespace qm::link_open
