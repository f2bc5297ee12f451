/*
 * Checks the sealed format from several sides: fixed cipher vectors, size arithmetic, chunk
 * layout, altered objects, the counter bound, lent memory and failing streams. Most tests seal a
 * generated text through a SealingReader with the helpers below, then open the result with
 * open_to_vec, open_to_secret or an OpeningSink and compare. Where agreement between the two
 * adapters would prove too little, the bytes are opened by libsodium directly or by a Python
 * program that builds its own nonces. The last test needs python3 with PyNaCl installed.
 */
#include "backup/format/envelope_stream.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <string>
#include <vector>

#include "backup/format/key_material.h"
#include "backup/objects/counting_writer.h"
#include "platform/hex.h"
#include "testing/backup/streams.h"
#include "testing/process/program.h"
#include "testing/test_support.h"

namespace qm::envelope {

// Starts an adapter's chunk counter where a test needs it.
struct CounterForTest {
  static void set(SealingReader& reader, std::uint32_t counter) { reader.counter_ = counter; }
  static void set(OpeningSink& sink, std::uint32_t counter) { sink.counter_ = counter; }
};

}  // namespace qm::envelope

namespace qm::backup::envelope_stream_test {

using namespace envelope;
using testing::byte_span;
using testing::TestSink;
using testing::TestSource;
using Bytes = std::vector<std::uint8_t>;

// The smaller size keeps multi-chunk fixtures short; one sealed chunk of it takes 65,552 bytes
// with its tag.
constexpr std::uint32_t kSmallChunk = 65'536;
constexpr std::uint32_t kChunk = 1'048'576;

using Key = std::array<std::uint8_t, kKeyLen>;

// Gives a repeatable key per seed: key_of(1) is 1, 4, 7 and so on up to 94. Different seeds differ
// in every byte, which the wrong-key cases rely on.
Key key_of(std::uint8_t seed) {
  Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i * 3);
  return key;
}

Bytes bytes_of(const std::string& text) { return {text.begin(), text.end()}; }
std::string text_of(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// Reads a SealingReader to its end in pieces of `piece`; the error text when
// it fails.
struct Sealed {
  Bytes bytes;
  // Set only when reading failed; bytes then holds what was read before the failure.
  std::optional<EnvelopeStreamError> error;
};

// With the default piece, larger than a small sealed chunk, the first read returns the 19-byte
// prefix and each later one a whole chunk.
Sealed seal_all(SealingReader& reader, std::size_t piece = 70'000) {
  Sealed out;
  Bytes buffer(piece);
  while (true) {
    auto n = reader.read(buffer);
    if (!n) {
      // Each failure is checked in both its forms: the I/O error returned by read, and the typed
      // error whose text must be the same.
      EXPECT_EQ(n.error().kind(), IoErrorKind::InvalidData);
      out.error = reader.take_error();
      EXPECT_TRUE(out.error.has_value());
      if (out.error) {
        EXPECT_EQ(n.error().display(), out.error->text());
      }
      return out;
    }
    if (*n == 0) return out;
    out.bytes.insert(out.bytes.end(), buffer.begin(), buffer.begin() + static_cast<long>(*n));
  }
}

// Declares exactly the length of the text, so any error here is a fault of the sealing and not of
// the source.
Bytes seal(const Key& key, const std::string& plain, std::uint32_t chunk = kSmallChunk) {
  TestSource source(plain);
  SealingReader reader(key, source, plain.size(), chunk);
  auto sealed = seal_all(reader);
  EXPECT_FALSE(sealed.error.has_value()) << sealed.error->text();
  return sealed.bytes;
}

TEST(EnvelopeCipher, ReproducesThePublishedXChaChaVector) {
  // draft-irtf-cfrg-xchacha-03, section A.3.1.
  const auto plaintext = bytes_of(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
      "sunscreen would be it.");
  const auto aad = *from_hex("50515253c0c1c2c3c4c5c6c7");
  const auto key = *from_hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const auto iv = *from_hex("404142434445464748494a4b4c4d4e4f5051525354555657");
  const std::string ciphertext =
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda"
      "7e39ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383"
      "565d3fff921f9664c97637da9768812f615c68b13b52e";
  const std::string tag = "c0875924c1c7987947deafd8780acf49";
  Nonce nonce{};
  std::copy(iv.begin(), iv.end(), nonce.begin());
  const std::span<const std::uint8_t, kKeyLen> k(key.data(), kKeyLen);
  // The cipher works in place, so each step gets a copy and the original stays available for
  // comparison.
  Bytes message = plaintext;
  std::array<std::uint8_t, kTagLen> mac{};
  seal_in_place(message, mac, nonce, k, aad);
  EXPECT_EQ(to_hex(message), ciphertext);
  EXPECT_EQ(to_hex(mac), tag);
  Bytes opened = message;
  ASSERT_TRUE(open_in_place(opened, mac, nonce, k, aad));
  EXPECT_EQ(opened, plaintext);
  // One flipped bit in the tag has to be enough for refusal.
  mac[5] ^= 0x01;
  Bytes refused = message;
  EXPECT_FALSE(open_in_place(refused, mac, nonce, k, aad));
  // A refused message must come back as zeros, neither as ciphertext nor as unauthenticated
  // plaintext.
  EXPECT_EQ(refused, Bytes(message.size(), 0));
}

TEST(EnvelopeSize, SealedAndPlaintextSizesAgree) {
  // Sizes around the chunk boundary: 1,048,576 bytes take one tag (+16 +19), while 1,048,577 take
  // two, giving 1,048,577 + 32 + 19 = 1,048,628.
  const std::pair<std::uint64_t, std::uint64_t> sealed[] = {
      {0, 35}, {1048576, 1048611}, {1048577, 1048628}, {2097152, 2097203}};
  for (const auto& [n, g] : sealed) EXPECT_EQ(sealed_size(n, kChunk), g) << n;
  // The 16 lengths from 1,048,612 to 1,048,627 belong to no plaintext: one more plaintext byte
  // also brings a second tag, so the sealed length jumps by 17.
  const std::pair<std::uint64_t, std::optional<std::uint64_t>> plain[] = {{34, std::nullopt},
                                                                          {35, 0},
                                                                          {36, 1},
                                                                          {1048611, 1048576},
                                                                          {1048612, std::nullopt},
                                                                          {1048627, std::nullopt},
                                                                          {1048628, 1048577},
                                                                          {2097203, 2097152},
                                                                          {2097204, std::nullopt}};
  for (const auto& [g, n] : plain) EXPECT_EQ(plaintext_size(g, kChunk), n) << g;
  for (const std::uint32_t c : {kSmallChunk, 16'777'216u}) {
    for (std::uint64_t k = 0; k * c <= (std::uint64_t{1} << 31); ++k) {
      // Rounding mistakes show next to multiples of the chunk size, so only the lengths within 2
      // bytes of each multiple up to 2 GiB are tried.
      for (const std::int64_t delta : {-2, -1, 0, 1, 2}) {
        // Signed, because k = 0 with a negative delta falls below zero and must be skipped instead
        // of wrapping.
        const std::int64_t n = static_cast<std::int64_t>(k * c) + delta;
        if (n < 0 || n > (std::int64_t{1} << 31)) continue;
        const auto size = static_cast<std::uint64_t>(n);
        ASSERT_EQ(plaintext_size(sealed_size(size, c), c), size) << c << " " << n;
      }
    }
  }
  // The framing would push this past 64 bits, so the result has to stick at the maximum.
  EXPECT_EQ(sealed_size(UINT64_MAX - 5, kSmallChunk), UINT64_MAX);
}

TEST(Envelope, SealsToTheExpectedLayout) {
  const Key key = key_of(1);
  // The cases cover empty, exactly full and one byte over. A full chunk seals to 1,048,592 bytes,
  // and a single byte left over to 17.
  struct Case {
    std::uint64_t n;
    std::vector<std::uint64_t> chunks;  // sealed chunk lengths
  } cases[] = {
      {0, {16}},
      {1048576, {1048592}},
      {1048577, {1048592, 17}},
      {2097152, {1048592, 1048592}},
      {2097153, {1048592, 1048592, 17}},
  };
  for (const auto& c : cases) {
    const std::string plain = TestSource::generated_text(c.n);
    const Bytes sealed = seal(key, plain, kChunk);
    ASSERT_EQ(sealed.size(), sealed_size(c.n, kChunk)) << c.n;
    // Every chunk opens alone, by libsodium itself, under the nonce built
    // here: the prefix, the counter big-endian, 1 for the last chunk.
    std::size_t at = kPrefixLen;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      Bytes chunk(sealed.begin() + static_cast<long>(at),
                  sealed.begin() + static_cast<long>(at + c.chunks[i]));
      const std::size_t length = chunk.size() - kTagLen;
      // The nonce is put together by hand instead of with chunk_nonce, so a mistake in that
      // function cannot cancel itself out.
      Bytes nonce(sealed.begin(), sealed.begin() + kPrefixLen);
      const bool last = i + 1 == c.chunks.size();
      // The two leading zeros are the counter's high bytes, enough for the few chunks used here.
      for (const std::uint8_t b :
           {0, 0, static_cast<int>(i >> 8), static_cast<int>(i), last ? 1 : 0}) {
        nonce.push_back(b);
      }
      Bytes opened(length);
      ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
                    opened.data(), nullptr, chunk.data(), length, chunk.data() + length, nullptr, 0,
                    nonce.data(), key.data()),
                0)
          << c.n << " chunk " << i;
      // Each chunk must hold the text at its own place, i * kChunk, which also shows that the
      // chunks are in order.
      EXPECT_EQ(text_of(opened), plain.substr(i * kChunk, length));
      at += c.chunks[i];
    }
    // Nothing may follow the last chunk: the listed lengths account for every sealed byte.
    EXPECT_EQ(at, sealed.size());
    auto opened = open_to_vec(kChunk, key, sealed);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(text_of(*opened), plain);
  }
}

TEST(Envelope, NoncesCarryTheCounterAndTheLastFlag) {
  Prefix prefix{};
  for (std::size_t i = 0; i < prefix.size(); ++i) prefix[i] = static_cast<std::uint8_t>(0xA0 + i);
  // Skips the prefix and leaves five bytes as hex: eight digits of counter and two of flag.
  const auto after_prefix = [](const Nonce& nonce) {
    return to_hex(std::span(nonce).subspan(kPrefixLen));
  };
  EXPECT_EQ(after_prefix(chunk_nonce(prefix, 0, false)), "0000000000");
  EXPECT_EQ(after_prefix(chunk_nonce(prefix, 1, false)), "0000000100");
  EXPECT_EQ(after_prefix(chunk_nonce(prefix, 2, true)), "0000000201");
  EXPECT_EQ(after_prefix(chunk_nonce(prefix, 0, true)), "0000000001");
  // Four different counter bytes make a wrong byte order visible, which small counters alone would
  // show less clearly.
  EXPECT_EQ(after_prefix(chunk_nonce(prefix, 0x01020304, false)), "0102030400");
  EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), chunk_nonce(prefix, 7, true).begin()));
}

TEST(Envelope, EmptyPlaintextSealsTo35BytesAndOpensToNothing) {
  const Key key = key_of(2);
  const Bytes sealed = seal(key, "");
  // The prefix (19) and the tag of the one empty chunk (16).
  ASSERT_EQ(sealed.size(), 35u);
  TestSink out;
  OpeningSink sink(key, kSmallChunk, out);
  ASSERT_TRUE(sink.write(sealed).has_value());
  auto total = std::move(sink).finish();
  ASSERT_TRUE(total.has_value());
  EXPECT_EQ(*total, 0u);
  EXPECT_EQ(out.bytes(), "");
  // A zero-length secret is a success here and must not be confused with a failure to open.
  auto secret = open_to_secret(kSmallChunk, key, sealed);
  ASSERT_TRUE(secret.has_value());
  EXPECT_TRUE(secret->empty());
}

// One fixture of three chunks, altered every way a stored object can be.
TEST(Envelope, TamperingFailsToOpen) {
  const Key key = key_of(3);
  // 132,072 bytes make two full chunks and one of 1,000 bytes.
  const std::string plain = TestSource::generated_text(2 * kSmallChunk + 1000);
  const Bytes sealed = seal(key, plain);
  const std::size_t stride = kSmallChunk + kTagLen;
  // Cuts out sealed chunk i with its tag; the minimum is for the last chunk, which is shorter than
  // a stride.
  const auto chunk = [&](std::size_t i) {
    return Bytes(
        sealed.begin() + static_cast<long>(kPrefixLen + i * stride),
        sealed.begin() + static_cast<long>(std::min(sealed.size(), kPrefixLen + (i + 1) * stride)));
  };
  // Works on a copy, so that each case starts from the intact object.
  const auto flipped = [&](std::size_t at) {
    Bytes out = sealed;
    out[at] ^= 0x40;
    return out;
  };
  const Bytes prefix(sealed.begin(), sealed.begin() + kPrefixLen);
  const auto joined = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // The altered prefix changes every nonce. Swapped and repeated chunks meet another counter than
  // they were sealed with. With the last chunk dropped, chunk 1 is opened with flag 1 though
  // sealed with 0. Appended bytes shift where the last tag is looked for. Malformed is expected
  // only where fewer than 16 bytes are left for the last chunk.
  struct Case {
    std::string name;
    Bytes bytes;
    Key key;
    EnvelopeError expected;
  } cases[] = {
      {"prefix byte", flipped(3), key, EnvelopeError::CorruptObject},
      {"chunk byte", flipped(kPrefixLen + stride + 10), key, EnvelopeError::CorruptObject},
      {"tag byte", flipped(kPrefixLen + stride - 1), key, EnvelopeError::CorruptObject},
      {"last tag byte", flipped(sealed.size() - 1), key, EnvelopeError::CorruptObject},
      {"chunks swapped", joined({prefix, chunk(1), chunk(0), chunk(2)}), key,
       EnvelopeError::CorruptObject},
      {"last chunk dropped", joined({prefix, chunk(0), chunk(1)}), key,
       EnvelopeError::CorruptObject},
      {"bytes appended", joined({sealed, Bytes{1, 2, 3}}), key, EnvelopeError::CorruptObject},
      {"a chunk repeated", joined({prefix, chunk(0), chunk(0), chunk(1), chunk(2)}), key,
       EnvelopeError::CorruptObject},
      {"another key", sealed, key_of(4), EnvelopeError::CorruptObject},
      {"0 bytes", {}, key, EnvelopeError::Malformed},
      {"18 bytes", Bytes(sealed.begin(), sealed.begin() + 18), key, EnvelopeError::Malformed},
      {"19 bytes", prefix, key, EnvelopeError::Malformed},
      {"34 bytes", Bytes(sealed.begin(), sealed.begin() + 34), key, EnvelopeError::Malformed},
      {"a last chunk shorter than a tag", joined({prefix, chunk(0), Bytes(5, 0)}), key,
       EnvelopeError::Malformed},
  };
  for (const auto& c : cases) {
    auto opened = open_to_vec(kSmallChunk, c.key, c.bytes);
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_EQ(opened.error(), c.expected) << c.name;
    // Both helpers must agree on the error although they get there differently: open_to_secret
    // rejects an impossible length up front, while open_to_vec finds it in finish, possibly after
    // opening earlier chunks.
    auto secret = open_to_secret(kSmallChunk, c.key, c.bytes);
    ASSERT_FALSE(secret.has_value()) << c.name;
    EXPECT_EQ(secret.error(), c.expected) << c.name;
  }
  // The untouched object opens, so the failures above come from the alterations and not from the
  // fixture.
  auto whole = open_to_vec(kSmallChunk, key, sealed);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(text_of(*whole), plain);
  auto secret = open_to_secret(kSmallChunk, key, sealed);
  ASSERT_TRUE(secret.has_value());
  EXPECT_EQ(text_of(Bytes(secret->bytes().begin(), secret->bytes().end())), plain);
}

TEST(Envelope, NoChunkButTheLastAtTheCounterBound) {
  const Key key = key_of(5);
  // Sealing: the first chunk would be sealed at 0xFFFFFFFF and is not the last.
  TestSource source(TestSource::generated_text(kSmallChunk + 1));
  SealingReader reader(key, source, kSmallChunk + 1, kSmallChunk);
  // Sealing up to this counter would take over four billion chunks, so the test sets it directly.
  CounterForTest::set(reader, 0xFFFFFFFF);
  auto sealed = seal_all(reader);
  ASSERT_TRUE(sealed.error.has_value());
  EXPECT_EQ(*sealed.error, EnvelopeStreamError{EnvelopeError::CorruptObject});
  // The prefix had already been read when the first chunk was refused; no sealed chunk followed
  // it.
  EXPECT_EQ(sealed.bytes.size(), kPrefixLen);
  // A last chunk at the bound is fine.
  TestSource one("x");
  SealingReader last(key, one, 1, kSmallChunk);
  CounterForTest::set(last, 0xFFFFFFFF);
  EXPECT_FALSE(seal_all(last).error.has_value());

  // Opening: a chunk sealed here at 0xFFFFFFFF, not last, would authenticate;
  // the bound refuses it before anything is written.
  Prefix prefix{};
  Bytes object(kPrefixLen, 0x11);
  // The nonce below must use the same prefix as the object, or the chunk would fail its tag and
  // the bound would not be what is tested.
  std::copy_n(object.begin(), kPrefixLen, prefix.begin());
  Bytes first(kSmallChunk, 0x22);
  std::array<std::uint8_t, kTagLen> tag{};
  // Sealed with the bare cipher, because SealingReader refuses to make such a chunk.
  seal_in_place(first, tag, chunk_nonce(prefix, 0xFFFFFFFF, false), key);
  object.insert(object.end(), first.begin(), first.end());
  object.insert(object.end(), tag.begin(), tag.end());
  object.insert(object.end(), 40, 0x33);  // more follows, so the chunk is not the last
  TestSink out;
  OpeningSink sink(key, kSmallChunk, out);
  CounterForTest::set(sink, 0xFFFFFFFF);
  // The 40 extra bytes put more than one stride in hand, so write itself tries the chunk and
  // reports the failure without waiting for finish.
  auto written = sink.write(object);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(sink.take_error(), EnvelopeStreamError{EnvelopeError::CorruptObject});
  EXPECT_EQ(out.bytes(), "");
}

TEST(Envelope, SealingTwiceDiffersAndBothOpen) {
  const Key key = key_of(6);
  const std::string plain = "the same words";
  // Same key and same text: only the random prefix, drawn anew for each reader, makes the outputs
  // differ.
  const Bytes a = seal(key, plain), b = seal(key, plain);
  EXPECT_NE(a, b);
  // The empty fallback turns a failure to open into a mismatch with the text instead of an
  // exception.
  EXPECT_EQ(text_of(open_to_vec(kSmallChunk, key, a).value_or(Bytes{})), plain);
  EXPECT_EQ(text_of(open_to_vec(kSmallChunk, key, b).value_or(Bytes{})), plain);
}

TEST(OpeningSink, OneByteAtATimeEqualsOneWrite) {
  const Key key = key_of(7);
  const std::string plain = TestSource::generated_text(2 * kSmallChunk + 77);
  const Bytes sealed = seal(key, plain);
  TestSink whole_out, bytes_out;
  // Fed a byte at a time, this sink collects its prefix over 19 calls and opens a chunk only when
  // the byte after its tag arrives.
  OpeningSink whole(key, kSmallChunk, whole_out), bytewise(key, kSmallChunk, bytes_out);
  ASSERT_TRUE(whole.write(sealed).has_value());
  for (const std::uint8_t byte : sealed)
    ASSERT_EQ(bytewise.write(std::span(&byte, 1)).value_or(0), 1u);
  // The totals must equal the plaintext length, without the prefix and tags.
  EXPECT_EQ(std::move(whole).finish().value_or(0), plain.size());
  EXPECT_EQ(std::move(bytewise).finish().value_or(0), plain.size());
  EXPECT_EQ(whole_out.bytes(), plain);
  EXPECT_EQ(bytes_out.bytes(), plain);
}

// A remainder of exactly one full chunk may be the last: only finish opens it.
TEST(OpeningSink, AFullRemainderOpensOnlyAtFinish) {
  const Key key = key_of(8);
  const std::string plain = TestSource::generated_text(2 * kSmallChunk);
  const Bytes sealed = seal(key, plain);
  TestSink out;
  OpeningSink sink(key, kSmallChunk, out);
  ASSERT_TRUE(sink.write(sealed).has_value());
  // The whole object has been written, yet only the first chunk is out; the second is held because
  // more could still have followed it.
  EXPECT_EQ(out.bytes().size(), kSmallChunk);
  EXPECT_EQ(std::move(sink).finish().value_or(0), 2u * kSmallChunk);
  EXPECT_EQ(out.bytes(), plain);
}

// Memory lent to one adapter after another: each seals and opens as with
// memory of its own, and leaves the memory all zeros (no key, no
// plaintext) when it is done, also after a wrong key.
TEST(AdapterMemory, LentMemoryIsUsedAgainAndLeftZeroed) {
  const Key key = key_of(12);
  // The same buffer serves every adapter below, so anything left behind by one would be seen by
  // the check after it.
  SecretBytes lent = SecretBytes::zeroed(adapter_memory_size(kSmallChunk));
  const auto zeroed = [&lent] {
    return std::ranges::all_of(lent.bytes(), [](std::uint8_t b) { return b == 0; });
  };
  // The lengths give an empty chunk, one short chunk, and three chunks that overwrite the same
  // memory in turn.
  for (const std::size_t length :
       {std::size_t{0}, std::size_t{10}, std::size_t{2 * kSmallChunk + 3}}) {
    const std::string plain = TestSource::generated_text(length);
    Bytes sealed;
    {
      // The inner block ends the reader's life before the check, because its destructor does the
      // final wipe. The sealed bytes are moved out to outlive it.
      TestSource source(plain);
      SealingReader reader(key, source, plain.size(), kSmallChunk, lent.mutable_bytes());
      auto all = seal_all(reader);
      ASSERT_FALSE(all.error.has_value());
      sealed = std::move(all.bytes);
    }
    EXPECT_TRUE(zeroed()) << length;
    // Opened with memory of its own, to show that borrowing did not change the sealed format.
    EXPECT_EQ(text_of(open_to_vec(kSmallChunk, key, sealed).value_or(Bytes{})), plain);
    {
      TestSink out;
      OpeningSink sink(key, kSmallChunk, out, lent.mutable_bytes());
      ASSERT_TRUE(sink.write(sealed).has_value());
      EXPECT_EQ(std::move(sink).finish().value_or(0), plain.size());
      EXPECT_EQ(out.bytes(), plain);
    }
    EXPECT_TRUE(zeroed()) << length;
    {
      TestSink out;
      OpeningSink sink(key_of(13), kSmallChunk, out, lent.mutable_bytes());
      (void)sink.write(sealed);
      // The write's result is ignored because it depends on the length: the two short objects are
      // only held and fail here, while the long one already fails in write and finish repeats that
      // failure.
      EXPECT_FALSE(std::move(sink).finish().has_value());
    }
    EXPECT_TRUE(zeroed()) << length;
  }
}

TEST(SealingReader, RefusesASourceOfAnotherLength) {
  const Key key = key_of(9);
  // One full chunk and 5 bytes, so the first two cases fail only at the second chunk.
  const std::uint64_t d = kSmallChunk + 5;
  // One byte short, the second chunk gets 4 of its 5 bytes: arrived is 65,541 - 5 + 4. One byte
  // long, the probe after the last chunk finds it and arrived is declared + 1, however much more
  // there is. With 0 declared, the probe still runs after the empty chunk.
  struct Case {
    std::string name;
    std::uint64_t declared;
    std::string source;
    EnvelopeStreamError::SourceLength expected;
  } cases[] = {
      {"one byte short", d, TestSource::generated_text(d - 1), {d, d - 1, false}},
      {"one byte long", d, TestSource::generated_text(d + 1), {d, d + 1, true}},
      {"declared 0 with data", 0, "x", {0, 1, true}},
      {"short in the first chunk", d, "abc", {d, 3, false}},
  };
  for (const auto& c : cases) {
    TestSource source(c.source);
    SealingReader reader(key, source, c.declared, kSmallChunk);
    auto sealed = seal_all(reader);
    ASSERT_TRUE(sealed.error.has_value()) << c.name;
    EXPECT_EQ(*sealed.error, EnvelopeStreamError{c.expected})
        << c.name << ": " << sealed.error->text();
    // Reading on after a failure fails again.
    std::uint8_t buffer[8];
    // take_error has already emptied the typed error, so this shows that the refusal does not
    // depend on it.
    EXPECT_FALSE(reader.read(buffer).has_value());
  }
}

TEST(SealingReader, RepeatsInterruptedReadsAndReportsFailingSources) {
  const Key key = key_of(10);
  const std::string plain = TestSource::generated_text(100'000);
  TestSource interrupted(plain);
  // The interruption falls inside the first chunk, so the bytes already read have to be kept and
  // reading has to go on from there.
  interrupted.failing_after(50'000, IoError::from_errno(EINTR), true);
  SealingReader reader(key, interrupted, plain.size(), kSmallChunk);
  auto sealed = seal_all(reader);
  ASSERT_FALSE(sealed.error.has_value()) << sealed.error->text();
  // Confirms that the interruption took place, without which the success above would prove
  // nothing.
  EXPECT_EQ(interrupted.failures(), 1);
  EXPECT_EQ(text_of(open_to_vec(kSmallChunk, key, sealed.bytes).value_or(Bytes{})), plain);

  const IoError failure = IoError::from_errno(EIO);
  TestSource failing(plain);
  // 70,000 lies in the second chunk, so the first is sealed and read before the source fails.
  failing.failing_after(70'000, failure);
  SealingReader broken(key, failing, plain.size(), kSmallChunk);
  auto refused = seal_all(broken);
  ASSERT_TRUE(refused.error.has_value());
  EXPECT_EQ(*refused.error, EnvelopeStreamError{EnvelopeStreamError::Source{failure}});
  // Only the start is compared, which leaves out the system's message text; code 5 is EIO.
  EXPECT_TRUE(refused.error->text().starts_with("Source(Os { code: 5, kind: Uncategorized"))
      << refused.error->text();
}

TEST(OpeningSink, AFailingWriterMakesFinishReportTheSink) {
  const Key key = key_of(11);
  const std::string plain = TestSource::generated_text(kSmallChunk + 10);
  const Bytes sealed = seal(key, plain);
  const IoError failure = IoError::from_errno(ENOSPC);
  TestSink out;
  // Room for exactly the first chunk, so the remaining 10 bytes fail when finish writes them.
  out.failing_after(kSmallChunk, failure);
  OpeningSink sink(key, kSmallChunk, out);
  ASSERT_TRUE(sink.write(sealed).has_value());  // the first chunk fits
  auto total = std::move(sink).finish();
  ASSERT_FALSE(total.has_value());
  // The error names the writer and keeps its cause, so a full disk is not mistaken for a damaged
  // object.
  EXPECT_EQ(total.error(), EnvelopeStreamError{EnvelopeStreamError::Sink{failure}});
  EXPECT_EQ(out.bytes(), plain.substr(0, kSmallChunk));  // what was written stays written
}

TEST(CountingWriter, AddsOnlyWhatTheInnerWriterTook) {
  TestSink inner;
  // A short write is allowed to a writer: of ten bytes offered three are taken, and only those may
  // be counted.
  inner.taking_at_most(3);
  CountingWriter counting(inner);
  EXPECT_EQ(counting.write(byte_span("abcdefghij")).value_or(0), 3u);
  EXPECT_EQ(counting.total(), 3u);
  TestSink full;
  full.failing_after(0, IoError::from_errno(ENOSPC));
  CountingWriter refused(full);
  EXPECT_FALSE(refused.write(byte_span("abc")).has_value());
  // A failed write must leave the count as it was.
  EXPECT_EQ(refused.total(), 0u);
}

TEST(KeyMaterial, RandomBytesDiffer) {
  EXPECT_TRUE(key_material::random_bytes(0).empty());
  const auto a = key_material::random_bytes(16), b = key_material::random_bytes(16);
  EXPECT_EQ(a.size(), 16u);
  // Two draws of 16 random bytes are equal with a chance of 1 in 2^128, so a match means that the
  // generator repeats itself.
  EXPECT_NE(a, b);
}

}  // namespace qm::backup::envelope_stream_test

namespace qm::backup::envelope_peer_test {

using namespace envelope;
using testing::TestSource;
using Bytes = std::vector<std::uint8_t>;

// An outside reader and writer of sealed objects, sharing no code with
// ours: PyNaCl's XChaCha20-Poly1305, with every nonce formed here.
//   open KEY CHUNK SEALED PLAIN   opens the object in SEALED into PLAIN
//   seal KEY CHUNK PLAIN SEALED   seals PLAIN into SEALED
constexpr const char* kPeer = R"(
import os, struct, sys
from nacl.bindings import (crypto_aead_xchacha20poly1305_ietf_decrypt,
                           crypto_aead_xchacha20poly1305_ietf_encrypt)
mode, key, chunk, src, dst = sys.argv[1], bytes.fromhex(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
data = open(src, "rb").read()
out = bytearray()
if mode == "open":
    prefix, body = data[:19], data[19:]
    pieces = [body[i:i + chunk + 16] for i in range(0, len(body), chunk + 16)] or [b""]
    for i, piece in enumerate(pieces):
        nonce = prefix + struct.pack(">I", i) + bytes([1 if i == len(pieces) - 1 else 0])
        out += crypto_aead_xchacha20poly1305_ietf_decrypt(piece, None, nonce, key)
    print(len(pieces))
else:
    prefix = os.urandom(19)
    out += prefix
    pieces = [data[i:i + chunk] for i in range(0, len(data), chunk)] or [b""]
    for i, piece in enumerate(pieces):
        nonce = prefix + struct.pack(">I", i) + bytes([1 if i == len(pieces) - 1 else 0])
        out += crypto_aead_xchacha20poly1305_ietf_encrypt(piece, None, nonce, key)
    print(len(pieces))
open(dst, "wb").write(out)
)";

// Runs the script above with a fixed 65,536-byte chunk size and returns the number of chunks it
// reports. With -c, Python puts the first argument after the script in sys.argv[1], which is where
// the script expects the mode.
int run_peer(const std::string& mode, const Bytes& key, const std::filesystem::path& src,
             const std::filesystem::path& dst) {
  qm::testing::ChildProcess python({"/usr/bin/python3", "-c", kPeer, mode, to_hex(key),
                                    std::to_string(65'536), src.string(), dst.string()},
                                   {});
  python.close_input();
  const auto chunks = python.read_line();
  // PyNaCl raises an exception when a chunk does not authenticate, so a refused object shows up
  // here as a non-zero exit status.
  EXPECT_EQ(python.wait(), 0) << python.stderr_text();
  // -1 stands for no output and cannot equal a real chunk count, so the caller's comparison fails.
  return chunks ? std::stoi(*chunks) : -1;
}

TEST(EnvelopePeer, PyNaClOpensOursAndWeOpenPyNaCls) {
  qm::testing::TempDir dir;
  const Bytes key = key_material::random_bytes(kKeyLen);
  const std::span<const std::uint8_t, kKeyLen> k(key.data(), kKeyLen);
  // 143,417 bytes: two full chunks and one of 12,345, hence the 3 expected from the peer in both
  // directions.
  const std::string plain = TestSource::generated_text(2 * 65'536 + 12'345);

  TestSource source(plain);
  SealingReader reader(k, source, plain.size(), 65'536);
  std::string sealed;
  // Smaller than a sealed chunk, so each full one is read in two parts, 40,000 and 25,552 bytes.
  std::uint8_t buffer[40'000];
  // A read error also ends this loop; the object is then cut short and the peer's result no longer
  // matches.
  while (auto n = reader.read(buffer)) {
    if (*n == 0) break;
    sealed.append(reinterpret_cast<const char*>(buffer), *n);
  }
  qm::testing::write_text(dir / "ours.sealed", sealed);
  EXPECT_EQ(run_peer("open", key, dir / "ours.sealed", dir / "ours.plain"), 3);
  EXPECT_EQ(qm::testing::read_text(dir / "ours.plain"), plain);

  qm::testing::write_text(dir / "theirs.plain", plain);
  // The other direction: the peer draws its own prefix and seals the same text, so our opener is
  // tried on bytes our sealer did not make.
  EXPECT_EQ(run_peer("seal", key, dir / "theirs.plain", dir / "theirs.sealed"), 3);
  const std::string theirs = qm::testing::read_text(dir / "theirs.sealed");
  qm::testing::TestSink out;
  OpeningSink sink(k, 65'536, out);
  ASSERT_TRUE(sink.write(qm::testing::byte_span(theirs)).has_value());
  auto total = std::move(sink).finish();
  ASSERT_TRUE(total.has_value()) << total.error().text();
  // The total counts plaintext only, so it must match the original text and not the length of the
  // sealed file.
  EXPECT_EQ(*total, plain.size());
  EXPECT_EQ(out.bytes(), plain);
}

}  // namespace qm::backup::envelope_peer_test
