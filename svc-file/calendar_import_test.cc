#include "svc-file/calendar_import.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/permission_override.h"
#include "testing/test_support.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using calendar_import::kMaxIcsBytes;
using calendar_import::read_ics_file;

class ReadIcsFileTest : public ::testing::Test {
 protected:
  fs::path file_with(std::string_view name, std::string_view bytes) {
    const auto path = dir_ / name;
    testing::write_text(path, bytes);
    return path;
  }
  // A file that starts with `head` and is `size` bytes long (sparse, so the
  // large ones cost no disk; the rest reads as NUL bytes).
  fs::path sized_file(std::string_view name, std::string_view head, off_t size) {
    const auto path = dir_ / name;
    testing::write_sized_file(path, head, size);
    return path;
  }

  testing::TempDir dir_;
};

std::string word_of(const std::expected<std::string, IcsReadError>& r) {
  return r ? "read " + std::to_string(r->size()) + " bytes"
           : std::string(ics_read_error_word(r.error()));
}

constexpr std::string_view kCalendar = "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n";

TEST_F(ReadIcsFileTest, ReadsTheWholeFileWhenItStartsLikeACalendar) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"plain.ics", std::string(kCalendar)},
      {"bom-blank-lower.ics", "\xEF\xBB\xBF\r\n\r\n \t\f\nbegin:vcalendar\r\nEND:VCALENDAR\r\n"},
      {"marker-ends-the-window.ics", std::string(4'081, ' ') + "BEGIN:VCALENDAR"},
      {"anything-after.ics", "BEGIN:VCALENDARX and then whatever"},
  };
  for (const auto& c : cases) {
    const auto read = read_ics_file(file_with(c.name, c.bytes));
    ASSERT_TRUE(read.has_value()) << c.name << ": " << word_of(read);
    EXPECT_EQ(*read, c.bytes) << c.name;
  }
}

TEST_F(ReadIcsFileTest, RefusesWhatDoesNotStartLikeACalendar) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      // Only the first 4,096 bytes are looked at.
      {"late-marker.ics", std::string(4'090, ' ') + "BEGIN:VCALENDAR\r\n"},
      {"text.txt", "just some text\n"},
      {"short.ics", "BEGIN:VCALENDA"},
      {"vevent.ics", "BEGIN:VEVENT\r\n"},
      {"two-marks.ics",
       "\xEF\xBB\xBF\xEF\xBB\xBF"
       "BEGIN:VCALENDAR\r\n"},
      {"nul-first.ics", std::string("\0BEGIN:VCALENDAR\r\n", 18)},
      {"vertical-tab.ics", "\vBEGIN:VCALENDAR\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(word_of(read_ics_file(file_with(c.name, c.bytes))), "not_a_calendar") << c.name;
  }
}

TEST_F(ReadIcsFileTest, TakesFiveMebibytesAndNotAByteMore) {
  const auto limit = static_cast<off_t>(kMaxIcsBytes);
  EXPECT_EQ(word_of(read_ics_file(sized_file("limit.ics", kCalendar, limit))),
            "read 5242880 bytes");
  EXPECT_EQ(word_of(read_ics_file(sized_file("over.ics", kCalendar, limit + 1))), "file_too_large");
  // Too large is told by the size, before a byte is read.
  EXPECT_EQ(word_of(read_ics_file(sized_file("over-not-calendar.bin", "x", limit + 1))),
            "file_too_large");
  EXPECT_EQ(word_of(read_ics_file(file_with("empty.ics", ""))), "empty_file");
}

TEST_F(ReadIcsFileTest, RefusesWhatIsNotAFileBeforeReading) {
  fs::create_directory(dir_ / "folder.ics");
  EXPECT_EQ(word_of(read_ics_file(dir_ / "folder.ics")), "not_regular_file");
  // A FIFO without a writer: the open does not wait for one.
  ASSERT_EQ(::mkfifo((dir_ / "pipe.ics").c_str(), 0600), 0);
  EXPECT_EQ(word_of(read_ics_file(dir_ / "pipe.ics")), "not_regular_file");
  EXPECT_EQ(word_of(read_ics_file("/dev/null")), "not_regular_file");

  EXPECT_EQ(word_of(read_ics_file(dir_ / "missing.ics")), "not_found");
  fs::create_symlink(dir_ / "missing.ics", dir_ / "dangling.ics");
  EXPECT_EQ(word_of(read_ics_file(dir_ / "dangling.ics")), "not_found");
  const auto real = file_with("real.ics", kCalendar);
  EXPECT_EQ(word_of(read_ics_file(real / "child.ics")), "io_error");
}

// A link is followed to the file it names, as every import does.
TEST_F(ReadIcsFileTest, FollowsALinkToACalendar) {
  const auto real = file_with("real.ics", kCalendar);
  fs::create_symlink(real, dir_ / "link.ics");
  EXPECT_EQ(read_ics_file(dir_ / "link.ics").value(), kCalendar);
}

TEST_F(ReadIcsFileTest, AFileThatCannotBeOpenedIsAnIoError) {
  const auto locked = file_with("locked.ics", kCalendar);
  fs::permissions(locked, fs::perms::none);
  const std::string report = testing::run_without_permission_override([&] {
    const std::string word = word_of(read_ics_file(locked));
    return word == "io_error" ? "" : word;
  });
  EXPECT_EQ(report, "");
}

TEST(IcsReadError, HasOneWordPerReason) {
  const std::pair<IcsReadError, const char*> words[] = {
      {IcsReadError::SymlinkRejected, "symlink_rejected"},
      {IcsReadError::NotFound, "not_found"},
      {IcsReadError::NotRegularFile, "not_regular_file"},
      {IcsReadError::EmptyFile, "empty_file"},
      {IcsReadError::FileTooLarge, "file_too_large"},
      {IcsReadError::NotACalendar, "not_a_calendar"},
      {IcsReadError::Io, "io_error"},
  };
  for (const auto& [error, word] : words) EXPECT_EQ(ics_read_error_word(error), word);
}

}  // namespace
}  // namespace qm
