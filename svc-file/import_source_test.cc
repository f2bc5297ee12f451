// Reading the source file of a table import: the size limits at their edges,
// what is not a plain file (answered at once, a FIFO without a writer
// included), and a descriptor that holds more than its file stated.
#include "svc-file/import_source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "platform/enum_words.h"
#include "platform/fs.h"
#include "testing/test_support.h"

namespace qm::svc_file {
namespace {

namespace fs = std::filesystem;
using Error = ImportSourceError;

class ImportSourceTest : public ::testing::Test {
 protected:
  fs::path file_with(std::string_view name, std::string_view bytes) {
    const auto path = dir_ / name;
    testing::write_text(path, bytes);
    return path;
  }

  testing::TempDir dir_;
};

TEST_F(ImportSourceTest, ReadsOneTo5MiBOfBytes) {
  const std::string limit(kMaxImportSourceBytes, 'x');
  const std::string bytes("a,b\n\0\xFF", 6);
  struct Case {
    std::string content;
    std::optional<Error> error;
  } cases[] = {
      {"", Error::EmptyFile},
      {bytes, std::nullopt},
      {limit, std::nullopt},
      {limit + "x", Error::FileTooLarge},
  };
  for (const auto& c : cases) {
    auto read = read_import_source(file_with("source.csv", c.content));
    if (c.error) {
      ASSERT_FALSE(read.has_value()) << c.content.size();
      EXPECT_EQ(read.error(), *c.error) << c.content.size();
    } else {
      ASSERT_TRUE(read.has_value()) << c.content.size() << ": " << word_of(read.error());
      EXPECT_TRUE(*read == c.content) << c.content.size();
    }
  }
}

TEST_F(ImportSourceTest, RefusesWhatIsNotAPlainFileAtOnce) {
  fs::create_directories(dir_ / "folder");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);  // no writer: an open would wait
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  fs::create_symlink(file_with("real.csv", "a\n1"), dir_ / "link.csv");

  // A listening Unix socket cannot be opened: an I/O failure.
  const auto socket_path = dir_ / "sock";
  const UniqueFd sock = testing::listening_unix_socket(socket_path);
  ASSERT_TRUE(sock);

  struct Case {
    fs::path path;
    std::string_view word;
  } cases[] = {
      {dir_ / "folder", "not_regular_file"}, {dir_ / "fifo", "not_regular_file"},
      {"/dev/null", "not_regular_file"},     {dir_ / "absent.csv", "not_found"},
      {dir_ / "dangling", "not_found"},      {socket_path, "io_error"},
  };
  for (const auto& c : cases) {
    auto read = read_import_source(c.path);
    ASSERT_FALSE(read.has_value()) << c.path;
    EXPECT_EQ(word_of(read.error()), c.word) << c.path;
  }
  // Links are followed, as for pictures.
  EXPECT_EQ(read_import_source(dir_ / "link.csv").value_or("failed"), "a\n1");
}

TEST_F(ImportSourceTest, StopsReadingOneBytePastTheLimit) {
  // A descriptor holding far more than its file stated when it was checked.
  const auto path = file_with("grown.csv", "");
  ASSERT_EQ(::truncate(path.c_str(), 3 * kMaxImportSourceBytes), 0);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  auto read = read_checked_source(fd.get(), 10);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), Error::FileTooLarge);
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), static_cast<off_t>(kMaxImportSourceBytes + 1));

  // Shorter than stated: what was read is the content.
  UniqueFd short_fd(::open(file_with("shrunk.csv", "a,b").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(read_checked_source(short_fd.get(), 1000).value_or("failed"), "a,b");
}

}  // namespace
}  // namespace qm::svc_file
