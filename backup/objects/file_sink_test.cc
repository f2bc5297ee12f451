/*
 * Checks the sink's limit against a real file: what the caller is told, what the sink counts and
 * what is on disk must agree. A helper cuts the input into chunks and stops at the first failure,
 * as a transfer would.
 */
#include "backup/objects/file_sink.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "testing/backup/streams.h"
#include "testing/test_support.h"

namespace qm::file_sink_test {

// Offers `text` in pieces of `piece` bytes, as a transport hands on chunks.
IoResult<void> offer(FileSink& sink, std::string_view text, std::size_t piece) {
  // `substr` shortens the last piece by itself: 10 bytes in pieces of 4 go out as 4, 4 and 2.
  for (std::size_t at = 0; at < text.size(); at += piece) {
    auto taken = write_all(sink, qm::testing::byte_span(text.substr(at, piece)));
    if (!taken) return taken;
  }
  return {};
}

TEST(FileSink, TakesUpToItsLimitAndRefusesTheRest) {
  struct Case {
    std::string name;
    std::size_t offered;
    std::size_t piece;
    std::string on_disk;  // what the file holds afterwards
    bool over_limit;
  };
  // A limit of 11, as for an object recorded at 10 bytes.
  const std::vector<Case> cases = {
      {"the recorded size", 10, 4, std::string(10, 'x'), false},
      {"one byte more, the limit", 11, 4, std::string(11, 'x'), false},
      {"ten times the recorded size", 100, 4, std::string(11, 'x'), true},
      {"ten times, in one piece", 100, 100, std::string(11, 'x'), true},
  };
  // In the case of 100 bytes by 4, two chunks bring the count to 8 and the third is cut to 3.
  // `write_all` then offers its fourth byte, which is refused, so 11 bytes stay in the file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qm::testing::TempDir dir;
    const auto path = dir / "file";
    // A fresh directory for each case means the file starts empty, so its content comes from this
    // sink alone.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    FileSink sink(fd.get(), 11);
    auto offered = offer(sink, std::string(c.offered, 'x'), c.piece);
    EXPECT_EQ(offered.has_value(), !c.over_limit);
    if (!offered) {
      EXPECT_EQ(offered.error().kind(), IoErrorKind::FileTooLarge);
    }
    EXPECT_EQ(sink.over_limit(), c.over_limit);
    EXPECT_EQ(sink.taken(), c.on_disk.size());
    EXPECT_EQ(qm::testing::read_text(path), c.on_disk);
  }
}

}  // namespace qm::file_sink_test
