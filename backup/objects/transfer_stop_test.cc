// StoppingReader and StoppingSink: the caller's body and sink passed on
// piece by piece until the stop is set, then failing at the next piece.
#include "backup/objects/transfer_stop.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "testing/backup/streams.h"

namespace qm::backup::transfer_stop_test {

TEST(TransferStop, TheReaderAndTheSinkFailAtTheirNextPieceOnceTheStopIsSet) {
  TransferStop stop;
  qm::testing::TestSource source = qm::testing::TestSource::generated(1'000);
  StoppingReader reader(source, stop);
  EXPECT_EQ(reader.stop(), &stop) << "a spooled copy could not find the stop";
  qm::testing::TestSink kept;
  StoppingSink sink(kept, stop);
  std::array<std::uint8_t, 100> piece{};
  for (int i = 0; i < 3; ++i) {
    auto n = reader.read(piece);
    ASSERT_TRUE(n.has_value()) << n.error().debug();
    ASSERT_EQ(*n, piece.size());
    ASSERT_TRUE(write_all(sink, piece).has_value());
  }
  stop.set();
  auto read = reader.read(piece);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), transfer_stop::stopped());
  // Not a kind the writers repeat: write_all answers the stop at once.
  auto written = write_all(sink, piece);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), transfer_stop::stopped());
  EXPECT_EQ(source.taken(), 300u) << "the source was read after the stop";
  EXPECT_EQ(kept.bytes().size(), 300u) << "the sink took a piece after the stop";
  EXPECT_FALSE(transfer_stop::check(&stop).has_value());
  EXPECT_TRUE(transfer_stop::check(nullptr).has_value());
}

}  // namespace qm::backup::transfer_stop_test
