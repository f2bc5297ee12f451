/*
 * Checks the hashing adapters against known SHA-256 vectors, then with inner streams that take too
 * little or fail. In-memory sources and sinks set the piece size and the point of failure, so each
 * expected digest covers an exactly known prefix. The last tests cover the `write_all` loop and
 * the wording for a wrong length, which the stream code shares.
 */
#include "backup/objects/hashing_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/backup/streams.h"
#include "testing/sha256_vectors.h"

namespace qm::backup::hashing_stream_test {

using testing::byte_span;
using testing::TestSink;
using testing::TestSource;

TEST(HashingReader, HashesWhatItReadsInAnyPieces) {
  for (const auto& v : testing::sha256_vectors()) {
    // One byte at a time gives the digest the most update calls, and the large piece gives it long
    // runs; the result must not depend on the split.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{65'536}}) {
      TestSource source(v.input);
      source.in_pieces_of(piece);
      HashingReader reader(source);
      // Larger than the largest piece, so the source's piece size and not this buffer decides how
      // the input is split.
      std::vector<std::uint8_t> buffer(70'000);
      std::string seen;
      while (true) {
        auto n = reader.read(buffer);
        ASSERT_TRUE(n.has_value());
        // A count of 0 is the end of the stream, not an error.
        if (*n == 0) break;
        seen.append(reinterpret_cast<const char*>(buffer.data()), *n);
      }
      EXPECT_EQ(seen, v.input);
      // `finish_hex` needs an rvalue, and the reader is not used after it.
      const auto hashed = std::move(reader).finish_hex();
      EXPECT_EQ(hashed, (HashedBytes{std::string(v.digest), v.input.size()}))
          << v.input.size() << " in " << piece;
    }
  }
}

TEST(HashingWriter, HashesWhatItWritesInAnyPieces) {
  for (const auto& v : testing::sha256_vectors()) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{65'536}}) {
      TestSink sink;
      HashingWriter writer(sink);
      for (std::size_t at = 0; at < v.input.size(); at += piece) {
        ASSERT_TRUE(write_all(writer, byte_span(std::string_view(v.input).substr(at, piece))));
      }
      ASSERT_TRUE(writer.flush().has_value());
      // Exactly one: the adapter forwards the flush asked for above and adds none of its own while
      // writing.
      EXPECT_EQ(sink.flushes(), 1);
      EXPECT_EQ(sink.bytes(), v.input);
      const auto hashed = std::move(writer).finish_hex();
      EXPECT_EQ(hashed, (HashedBytes{std::string(v.digest), v.input.size()}))
          << v.input.size() << " in " << piece;
    }
  }
}

// Only what the inner writer took is hashed and counted, so the digest is
// the digest of what it holds.
TEST(HashingWriter, CountsOnlyWhatTheInnerWriterTook) {
  TestSink sink;
  sink.taking_at_most(3);
  HashingWriter writer(sink);
  // Calls `write` directly because `write_all` would offer the rest again until all ten bytes were
  // taken.
  auto taken = writer.write(byte_span("abcdefghij"));
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(*taken, 3u);
  EXPECT_EQ(writer.total(), 3u);
  // The digest is that of "abc", the three bytes the sink took out of ten.
  EXPECT_EQ(std::move(writer).finish_hex(),
            (HashedBytes{"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", 3}));
}

// A failure passes through unchanged and leaves the digest as it was.
TEST(HashingStreams, PassFailuresThroughUnchanged) {
  const IoError failure = IoError::from_errno(EIO);
  TestSource source("abcdef");
  source.failing_after(3, failure);
  HashingReader reader(source);
  std::uint8_t buffer[8];
  // `value_or(0)` turns an unexpected error into a count of 0, which fails the assertion.
  ASSERT_EQ(reader.read(buffer).value_or(0), 3u);
  auto failed = reader.read(buffer);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), failure);
  // Still the digest of "abc": the failed second read added nothing to what the first one hashed.
  EXPECT_EQ(std::move(reader).finish_hex().sha256_hex,
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  TestSink sink;
  sink.failing_after(0, failure);
  HashingWriter writer(sink);
  auto refused = writer.write(byte_span("abc"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), failure);
  // The sink fails before taking a byte, so this is the digest of no input, with a total of 0.
  EXPECT_EQ(std::move(writer).finish_hex(),
            (HashedBytes{"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", 0}));
}

TEST(WriteAll, KeepsOfferingAndRefusesAWriterThatTakesNothing) {
  TestSink slow;
  slow.taking_at_most(2);
  // Five bytes at two a time take three writes: 2, 2 and 1.
  ASSERT_TRUE(write_all(slow, byte_span("abcde")).has_value());
  EXPECT_EQ(slow.bytes(), "abcde");

  TestSink full;
  full.taking_at_most(0);
  // A writer that takes 0 bytes without an error would keep the loop going for ever, so
  // `write_all` reports it as a failure.
  auto zero = write_all(full, byte_span("x"));
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().kind_text(), "write zero");
  // With nothing to offer, even a writer that takes nothing is no obstacle.
  EXPECT_TRUE(write_all(full, {}).has_value());
}

TEST(DeclaredLength, ReasonNamesTheCountOrMoreThanTheDeclaredLength) {
  // The exact count is given only when too few bytes came. Above the declared length, as with 1
  // for 0 or 11 for 10, the text says just "more than".
  EXPECT_EQ(byte_stream::declared_length_reason(7, 10), "7 bytes arrived, not the 10 declared");
  EXPECT_EQ(byte_stream::declared_length_reason(1, 0),
            "more than 0 bytes arrived, not the 0 declared");
  EXPECT_EQ(byte_stream::declared_length_reason(11, 10),
            "more than 10 bytes arrived, not the 10 declared");
}

}  // namespace qm::backup::hashing_stream_test
