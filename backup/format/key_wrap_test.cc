/*
 * Checks that wrapping and unwrapping agree and that everything else is refused as a wrong key.
 * Besides real wrappings, the tests seal bodies of other lengths directly with the cipher, so a
 * refusal can be pinned on the length alone.
 */
#include "backup/format/key_wrap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace qm::backup::key_wrap_test {

// Byte i is from + 3 * i modulo 256: filled(1) begins 1, 4, 7.
std::array<std::uint8_t, 32> filled(std::uint8_t from) {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(from + 3 * i);
  return bytes;
}

// An authentic wrapping of `n` bytes: what another program might write.
std::vector<std::uint8_t> sealed_of(std::span<const std::uint8_t, 32> kek, std::size_t n) {
  // The fill value serves as both nonce and plaintext; sealing then overwrites the body and the
  // tag.
  std::vector<std::uint8_t> out(envelope::kNonceLen + n + envelope::kTagLen, 0x5a);
  envelope::Nonce nonce;
  std::copy_n(out.begin(), nonce.size(), nonce.begin());
  const auto body = std::span(out).subspan(envelope::kNonceLen, n);
  envelope::seal_in_place(body, std::span(out).last<envelope::kTagLen>(), nonce, kek);
  return out;
}

TEST(KeyWrap, EachWrappingIsFreshAndOpensUnderItsKeyOnly) {
  const auto kek = filled(1);
  const BackupKey key(filled(100));
  const auto first = envelope::wrap_key(kek, key);
  const auto second = envelope::wrap_key(kek, key);
  ASSERT_EQ(first.size(), 72u);
  ASSERT_EQ(second.size(), 72u);
  // The key and the key-encryption key are the same, so only a fresh nonce can make the two
  // differ.
  EXPECT_NE(first, second);
  for (const auto& wrapped : {first, second}) {
    auto opened = envelope::unwrap_key(kek, wrapped);
    ASSERT_TRUE(opened.has_value());
    EXPECT_TRUE(*opened == key);
  }

  const auto other = envelope::unwrap_key(filled(2), first);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error(), EnvelopeError::WrongKey);
}

TEST(KeyWrap, AnythingButAnAuthenticWrappingOfThirtyTwoBytesIsAWrongKey) {
  const auto kek = filled(7);
  const auto wrapped = envelope::wrap_key(kek, BackupKey(filled(9)));
  std::vector<std::vector<std::uint8_t>> refused = {
      {wrapped.begin(), wrapped.begin() + 39},
      {},
      sealed_of(kek, 31),
      sealed_of(kek, 33),
      sealed_of(kek, 0),
  };
  // Flips one bit in each of the 72 bytes in turn, covering nonce, sealed key and tag.
  for (std::size_t at = 0; at < wrapped.size(); ++at) {
    auto changed = wrapped;
    changed[at] ^= 0x01;
    refused.push_back(std::move(changed));
  }
  // The control: the same helper with 32 bytes opens, so its other lengths are not refused for
  // being badly sealed.
  ASSERT_TRUE(envelope::unwrap_key(kek, sealed_of(kek, 32)).has_value());
  for (const auto& bytes : refused) {
    const auto opened = envelope::unwrap_key(kek, bytes);
    ASSERT_FALSE(opened.has_value()) << bytes.size();
    EXPECT_EQ(opened.error(), EnvelopeError::WrongKey);
  }
}

}  // namespace qm::backup::key_wrap_test
