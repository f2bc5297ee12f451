/*
 * Exercises the sealing layer against an in-memory transport that counts requests and can be told
 * to fail. Most tests build a `Sealed`, send bodies through its envelope, then look at the double
 * beneath to see what was really stored, so plaintext and sealed views of one object are compared
 * directly. The expected numbers rest on one piece of arithmetic: a sealed object is its plaintext
 * plus 19 bytes, plus 16 for each chunk, and an empty body still counts as one chunk. Hence the
 * smallest sealed object is 35 bytes.
 */
#include "backup/format/envelope_transport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "backup/objects/errors/backup.h"
#include "backup/objects/errors/destination.h"
#include "backup/objects/errors/encryption.h"
#include "testing/backup/memory_transport.h"
#include "testing/backup/sealed_destination.h"
#include "testing/backup/streams.h"
#include "testing/backup/transport_conformance.h"

namespace qm::backup::envelope_transport_test {

using qm::testing::byte_span;
using qm::testing::key_of;
using qm::testing::MemoryTransport;
using qm::testing::TestSink;
using qm::testing::TestSource;
using Member = MemoryTransport::Member;

constexpr std::uint32_t kMiB = 1'048'576;

// A source of `length` bytes that costs one memset a read.
class FilledSource final : public ByteReader {
 public:
  explicit FilledSource(std::uint64_t length) : left_(length) {}
  IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
    ++reads_;
    // The minimum is taken in 64 bits because `left_` can exceed what size_t holds on a 32-bit
    // build; the result never exceeds the buffer, so the narrowing loses nothing. Once `left_` is
    // 0 this gives 0, which ends the stream.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left_));
    std::memset(buffer.data(), 0x5a, n);
    left_ -= n;
    return n;
  }
  // Counts calls, including those that return 0 bytes, so zero means that the source was not
  // touched at all.
  int reads() const { return reads_; }

 private:
  std::uint64_t left_;
  int reads_ = 0;
};

// The envelope over a double it borrows, with the test key and c = 1 MiB
// unless told otherwise.
struct Sealed {
  explicit Sealed(MemoryTransport::Options options = {}, std::uint32_t chunk = kMiB)
      : memory(options), envelope(memory, qm::testing::test_backup_key(), chunk) {}

  // Declared before `envelope`, which holds a reference to it: members are built in this order and
  // destroyed in reverse, so the reference is valid for the envelope's whole life.
  MemoryTransport memory;
  EnvelopeTransport<MemoryTransport&> envelope;
};

// "step: reason" of a BackupIo, or the error's debug form.
template <class T>
std::string io_reason(const SvcResult<T>& result) {
  // Answered as text, since error() may not be called on a success; an unexpected success then
  // shows up as a readable mismatch in EXPECT_EQ.
  if (result) return "(succeeded)";
  if (const auto* io = result.error().template get<svc_error::BackupIo>()) {
    return std::string(io->step.text) + ": " + io->reason;
  }
  return result.error().debug();
}

// Null on success and on any other error. The pointer leads into the result's own error, so
// callers keep the result in a named variable for as long as they use it.
template <class T>
const svc_error::BackupEncryptionObjectMalformed* malformed(const SvcResult<T>& result) {
  return result ? nullptr
                : result.error().template get<svc_error::BackupEncryptionObjectMalformed>();
}

TEST(LargestSealablePlaintext, FillsTheObjectLimitExactly) {
  // With 1 MiB chunks, 2'147'450'861 bytes fill 2'048 chunks, the last one partly: 2'048 * 16 + 19
  // = 32'787 bytes of overhead, which brings the total to 2'147'483'648. Smaller chunks mean more
  // of them, so less plaintext fits.
  const struct {
    std::uint32_t chunk;
    std::uint64_t largest;
  } cases[] = {{65'536, 2'146'959'453}, {kMiB, 2'147'450'861}, {16'777'216, 2'147'481'581}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chunk);
    EXPECT_EQ(envelope::largest_sealable_plaintext(c.chunk), c.largest);
    EXPECT_EQ(envelope::sealed_size(c.largest, c.chunk), kObjectSizeLimit);
    EXPECT_GT(envelope::sealed_size(c.largest + 1, c.chunk), kObjectSizeLimit);
  }
}

TEST(EnvelopeTransport, TheLargestPlaintextStoresExactlyTwoToTheThirtyFirst) {
  // With the bodies discarded the double still answers `stored_size`, so the test need not hold 2
  // GiB in memory.
  Sealed sealed({.discard_bodies = true});
  FilledSource source(2'147'450'861);
  auto put = sealed.envelope.put_stream(key_of("big"), source, 2'147'450'861);
  ASSERT_TRUE(put.has_value()) << put.error().debug();
  EXPECT_EQ(sealed.memory.stored_size("big"), kObjectSizeLimit);
}

TEST(EnvelopeTransport, OneByteMoreIsRefusedUntouched) {
  Sealed sealed;
  FilledSource source(2'147'450'862);
  auto refused = sealed.envelope.put_stream(key_of("big"), source, 2'147'450'862);
  ASSERT_FALSE(refused.has_value());
  const auto* large = refused.error().get<svc_error::DestinationObjectTooLarge>();
  ASSERT_NE(large, nullptr) << refused.error().debug();
  // Both numbers are plaintext bytes, the measure the caller declared, not sealed ones.
  EXPECT_EQ(large->size, 2'147'450'862u);
  EXPECT_EQ(large->limit, 2'147'450'861u);
  // No read and no request: the refusal comes from the declared length alone, before the source or
  // the inner transport is used.
  EXPECT_EQ(source.reads(), 0);
  EXPECT_EQ(sealed.memory.requests(), 0u);
}

TEST(EnvelopeTransport, PutSealsIntoOneBufferOfTheSealedSize) {
  Sealed sealed({}, 65'536);
  const std::string body = TestSource::generated_text(200'000);
  ASSERT_TRUE(sealed.envelope.put(key_of("a"), byte_span(body)).has_value());
  // 200'000 bytes make four chunks of 65'536, the last one partly filled, so 200'000 + 19 + 4 * 16
  // = 200'083 are stored.
  EXPECT_EQ(sealed.memory.stored("a").size(), envelope::sealed_size(200'000, 65'536));
  EXPECT_EQ(sealed.memory.calls(Member::Put), 1);
  EXPECT_EQ(sealed.memory.calls(Member::PutStream), 0);
}

// The sealed form is made in one buffer sized once: a buffer that grew while
// it filled would hold spare room (and would have copied the body on the way).
TEST(EnvelopeTransport, SealWholeAllocatesExactlyTheSealedSizeOnce) {
  // Serves only to supply the key; nothing is stored through it.
  const Sealed envelope({}, 65'536);
  // The lengths sit on both sides of a chunk boundary: 65'536 is still one chunk and seals to
  // 65'571, while 65'537 needs a second and seals to 65'588.
  for (const std::size_t length : {0u, 1u, 65'535u, 65'536u, 65'537u, 200'000u}) {
    SCOPED_TRACE(length);
    const std::string body = TestSource::generated_text(length);
    const auto sealed =
        envelope::seal_whole(byte_span(body), envelope.envelope.backup_key(), 65'536, "a");
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(sealed->size(), envelope::sealed_size(length, 65'536));
    EXPECT_EQ(sealed->capacity(), sealed->size());
  }
}

TEST(IsCleartextKey, IsTrueForExactlyTheFiveControlKeys) {
  // The false rows pin an exact match of the whole key: another case, a leading folder, a trailing
  // space, a missing dot or a missing ".json" each make it an ordinary key, whose object is
  // sealed.
  const struct {
    std::string_view key;
    bool clear;
  } cases[] = {
      {".lease", true},
      {".quillmark-backup-reserve", true},
      {".quillmark-backup-reclaim.json", true},
      {".quillmark-backup-encryption.json", true},
      {".quillmark-backup-destination.json", true},
      {".LEASE", false},
      {"x/.lease", false},
      {".lease ", false},
      {"lease", false},
      {".quillmark-backup-reclaim", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_cleartext_key(c.key), c.clear) << c.key;
}

TEST(EnvelopeTransport, ControlObjectsAreStoredAsTheyAreAndListedAtTheirSize) {
  Sealed sealed;
  ASSERT_TRUE(sealed.envelope.put(key_of(".lease"), byte_span("run-1 lease")).has_value());
  EXPECT_EQ(sealed.memory.stored(".lease"), "run-1 lease");
  for (const char* key : {".LEASE", "x/.lease", ".lease "}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(sealed.envelope.put(key_of(key), byte_span("run-1 lease")).has_value());
    // 11 bytes in one chunk: 11 + 35 = 46 stored.
    EXPECT_EQ(sealed.memory.stored_size(key), envelope::sealed_size(11, kMiB));
  }
  auto listing = sealed.envelope.list("");
  ASSERT_TRUE(listing.has_value()) << listing.error().debug();
  // The double holds one object of 11 bytes and three of 46, yet each is listed at 11: sealed
  // sizes are converted back and the control object's is left alone.
  for (const auto& meta : *listing) EXPECT_EQ(meta.size, 11u) << meta.key;
  auto head = sealed.envelope.head(key_of(".lease"));
  ASSERT_TRUE(head.has_value() && head->has_value());
  EXPECT_EQ((*head)->size, 11u);
}

TEST(EnvelopeTransport, StoredSizesBecomePlaintextSizesOrMalformed) {
  // A full 1 MiB chunk ends at 1'048'576 + 35 = 1'048'611. A second chunk adds 16 bytes and at
  // least one of plaintext, so the next possible size is 1'048'628; the 16 sizes between,
  // 1'048'612 among them, belong to no plaintext.
  const struct {
    std::uint64_t stored;
    std::optional<std::uint64_t> plain;  // none: malformed
  } cases[] = {
      {35, 0},
      {36, 1},
      {34, std::nullopt},
      {0, std::nullopt},
      {1'048'611, 1'048'576},
      {1'048'612, std::nullopt},
      {1'048'628, 1'048'577},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    Sealed sealed;
    sealed.memory.plant("obj", std::string(c.stored, 'x'));
    // At 34 bytes this would be malformed if it were taken for a sealed object, so listing it at
    // 34 shows that control keys skip the conversion.
    sealed.memory.plant(".quillmark-backup-reserve", std::string(34, '\0'));
    auto head = sealed.envelope.head(key_of("obj"));
    auto listing = sealed.envelope.list("");
    // Asks whether a size is expected, not whether it is nonzero: the row {35, 0} comes this way.
    if (c.plain) {
      ASSERT_TRUE(head.has_value() && head->has_value());
      EXPECT_EQ((*head)->size, *c.plain);
      ASSERT_TRUE(listing.has_value()) << listing.error().debug();
      EXPECT_EQ(*listing, (std::vector<ObjectMeta>{{".quillmark-backup-reserve", std::nullopt, 34},
                                                   {"obj", std::nullopt, *c.plain}}));
    } else {
      // One object of an impossible size fails the whole listing, and the error names that object,
      // although the reserve object beside it is fine.
      for (const auto* fault : {malformed(head), malformed(listing)}) {
        ASSERT_NE(fault, nullptr);
        EXPECT_EQ(fault->key, "obj");
        EXPECT_EQ(fault->size, c.stored);
        EXPECT_EQ(fault->minimum, 35u);
      }
    }
  }
}

TEST(EnvelopeTransport, ObjectsThatDoNotOpenNameTheirKey) {
  Sealed sealed;
  // A second envelope over the same store but with another key, so what it writes has a valid size
  // and fails only when it is opened.
  EnvelopeTransport<MemoryTransport&> other(sealed.memory, qm::testing::test_backup_key(9), kMiB);
  ASSERT_TRUE(other.put(key_of("foreign"), byte_span("sealed elsewhere")).has_value());
  auto got = sealed.envelope.get(key_of("foreign"));
  ASSERT_FALSE(got.has_value());
  const auto* corrupt = got.error().get<svc_error::BackupEncryptionObjectCorrupt>();
  ASSERT_NE(corrupt, nullptr) << got.error().debug();
  EXPECT_EQ(corrupt->key, "foreign");
  TestSink sink;
  auto streamed = sealed.envelope.get_to_sink(key_of("foreign"), sink);
  ASSERT_FALSE(streamed.has_value());
  EXPECT_TRUE(streamed.error().is<svc_error::BackupEncryptionObjectCorrupt>());
  // The failure must come before any plaintext reaches the sink; bytes that did not authenticate
  // may not be handed on.
  EXPECT_EQ(sink.bytes(), "");

  sealed.memory.plant("short", std::string(20, 'x'));
  const auto got_short = sealed.envelope.get(key_of("short"));
  const auto* whole = malformed(got_short);
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(std::tie(whole->key, whole->size, whole->minimum),
            std::make_tuple(std::string("short"), std::uint64_t{20}, std::uint64_t{35}));
  const auto streamed_short = sealed.envelope.get_to_sink(key_of("short"), sink);
  const auto* stream = malformed(streamed_short);
  ASSERT_NE(stream, nullptr);
  // The streamed read reports size 0 where the whole read above reports the 20 stored bytes.
  EXPECT_EQ(stream->size, 0u);
}

TEST(EnvelopeTransport, StreamFailuresBecomeTheirServiceErrors) {
  // Three full chunks and 17 bytes. Ten bytes fewer or more still end in the fourth chunk, so both
  // length faults show up only after three full chunks have gone by.
  const std::uint64_t n = 3 * kMiB + 17;
  Sealed sealed;
  ASSERT_TRUE(sealed.envelope.put(key_of("x"), byte_span("old")).has_value());

  auto short_source = TestSource::generated(n - 10);
  EXPECT_EQ(io_reason(sealed.envelope.put_stream(key_of("x"), short_source, n)),
            "write: " + std::to_string(n - 10) + " bytes arrived, not the " + std::to_string(n) +
                " declared");
  auto long_source = TestSource::generated(n + 10);
  EXPECT_EQ(io_reason(sealed.envelope.put_stream(key_of("x"), long_source, n)),
            "write: more than " + std::to_string(n) + " bytes arrived, not the " +
                std::to_string(n) + " declared");
  // Breaks off five bytes into the second chunk, with one full chunk already read. A failing
  // source is reported under the step "read", a wrong length under "write".
  auto slow =
      std::move(TestSource::generated(n).failing_after(kMiB + 5, IoError::from_errno(ETIMEDOUT)));
  EXPECT_EQ(io_reason(sealed.envelope.put_stream(key_of("x"), slow, n)), "read: timed out");
  // Three failed uploads to "x" have gone by, and the object put first must still be whole: a
  // failed stream replaces nothing.
  auto kept = sealed.envelope.get(key_of("x"));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, qm::testing::bytes_of("old"));

  // The double itself reports the sink's failure as "invalid data" (what the
  // opening sink told it); the envelope names the inner writer's failure.
  const std::string body = TestSource::generated_text(3 * kMiB);
  ASSERT_TRUE(sealed.envelope.put(key_of("y"), byte_span(body)).has_value());
  TestSink full;
  full.failing_after(kMiB, IoError::from_errno(ENOSPC));
  EXPECT_EQ(io_reason(sealed.envelope.get_to_sink(key_of("y"), full)), "stream: no storage space");
}

TEST(EnvelopeTransport, GetToSinkAnswersThePlaintextCount) {
  Sealed sealed;
  const std::string body = TestSource::generated_text(1'048'577);
  auto source = TestSource(body);
  ASSERT_TRUE(sealed.envelope.put_stream(key_of("obj"), source, body.size()).has_value());
  // One byte past a full chunk, so two chunks: 1'048'577 + 19 + 2 * 16.
  EXPECT_EQ(sealed.memory.stored_size("obj"), 1'048'628u);
  TestSink sink;
  auto count = sealed.envelope.get_to_sink(key_of("obj"), sink);
  ASSERT_TRUE(count.has_value()) << count.error().debug();
  EXPECT_EQ(*count, 1'048'577u);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of a mebibyte each.
  EXPECT_TRUE(sink.bytes() == body);
}

// The inner transport's own answers reach the caller unchanged, through
// every wrapped member, sealed key or control key alike.
TEST(EnvelopeTransport, UnavailableAndMissingPassUnchanged) {
  // The missing-object error names "obj" even when the request is for ".lease", so an envelope
  // that built its own error from the requested key would be caught.
  const SvcFileError failures[] = {svc_error::DestinationUnavailable{"the share went away"},
                                   svc_error::DestinationObjectMissing{"obj"}};
  const Member members[] = {Member::Get,  Member::Put,       Member::Head,
                            Member::List, Member::GetToSink, Member::PutStream};
  for (const auto& failure : failures) {
    for (const auto member : members) {
      for (const char* key : {"obj", ".lease"}) {
        SCOPED_TRACE(failure.debug() + " " + std::to_string(static_cast<int>(member)) + key);
        // Built anew for each combination, so a failure set for one member cannot leak into the
        // next.
        Sealed sealed;
        sealed.memory.fail(member, failure);
        auto source = TestSource("abc");
        TestSink sink;
        std::optional<SvcFileError> got;
        // The members answer results of different value types; the generic lambda takes any of
        // them and keeps only the error.
        const auto keep = [&](const auto& result) {
          if (!result) got = result.error();
        };
        switch (member) {
          case Member::Get:
            keep(sealed.envelope.get(key_of(key)));
            break;
          case Member::Put:
            keep(sealed.envelope.put(key_of(key), byte_span("abc")));
            break;
          case Member::Head:
            keep(sealed.envelope.head(key_of(key)));
            break;
          case Member::List:
            keep(sealed.envelope.list(""));
            break;
          case Member::GetToSink:
            keep(sealed.envelope.get_to_sink(key_of(key), sink));
            break;
          case Member::PutStream:
            // Declares the three bytes the source really holds, so a length mismatch cannot stand
            // in for the planted failure.
            keep(sealed.envelope.put_stream(key_of(key), source, 3));
            break;
          // Not among `members`, so this case is not reached; it keeps the switch from leaving an
          // enumerator unhandled.
          case Member::Delete:
            break;
        }
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->debug(), failure.debug());
      }
    }
  }
}

}  // namespace qm::backup::envelope_transport_test
