// The stored credential blobs on byte fixtures: the exact stored forms, what
// reads back, and every refusal with its message.
#include "backup/format/credential_blob.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace qm::backup::credential_blob_test {

// A view over the text's own storage, not a copy: the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The view points into the secret's memory, so it is valid only while the secret lives and is
// neither wiped nor moved from.
std::string_view text_of(const SecretBytes& secret) {
  return {reinterpret_cast<const char*>(secret.bytes().data()), secret.size()};
}

// What display() puts before the fixed reason. The tests compare the whole text, so a refusal that
// carried parser detail would fail them.
constexpr std::string_view kMessagePrefix = "backup credential is unusable: ";

TEST(CredentialBlob, WritesTheCompactFormEscapingTheSecretAndReadsItBack) {
  // A quote, a backslash, a control character and letters outside ASCII.
  const std::string secret = "a\"b\\c\x01\xC3\xA9\xE6\x97\xA5/";
  auto credential = ObjectStoreCredential::create("AKID", SecretBytes::from_text(secret));
  ASSERT_TRUE(credential.has_value());
  const auto blob = CredentialBlob::encode(*credential);
  ASSERT_TRUE(blob.has_value());
  EXPECT_EQ(text_of(*blob),
            "{\"v\":1,\"access_key_id\":\"AKID\",\"secret_access_key\":"
            "\"a\\\"b\\\\c\\u0001\xC3\xA9\xE6\x97\xA5/\"}");

  const auto back = CredentialBlob::decode(blob->bytes());
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(back->access_key_id, "AKID");
  EXPECT_EQ(text_of(back->secret_access_key), secret);
}

TEST(HostCredentialBlob, WritesLowerCaseHexAndReadsItBack) {
  // Includes bytes below 0x10, whose leading zero digit must be kept, and pairs such as 0x0A and
  // 0xA0, which would expose swapped digits: 0x0A has to become "0a", high half first.
  const std::uint8_t secret[] = {0x00, 0xFF, 0xAB, 0x10, 0x01, 0x23, 0x45, 0x67,
                                 0x89, 0xCD, 0xEF, 0x7F, 0x80, 0x0A, 0xA0, 0x5C};
  const auto blob = HostCredentialBlob::encode(secret);
  ASSERT_TRUE(blob.has_value());
  EXPECT_EQ(text_of(*blob), R"({"v":1,"shared_secret":"00ffab100123456789cdef7f800aa05c"})");
  const auto back = HostCredentialBlob::decode(blob->bytes());
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_TRUE(*back == SecretBytes(secret));
}

// An empty `message` means the blob reads, to the given id and secret.
struct CredentialCase {
  // id and secret are compared only when the blob reads; their defaults match the values used by
  // most accepted cases.
  std::string stored;
  std::string message;
  std::string id = "AK";
  std::string secret = "s";
};

TEST(CredentialBlob, ReadsWhatTheRecordsEngineReadsAndRefusesTheRest) {
  // decode gives this one text whether the JSON is malformed or a field is missing, repeated or of
  // the wrong type.
  const std::string unreadable = "the stored credential could not be read";
  // The spaces around the id are trimmed by ObjectStoreCredential::create, but those around the
  // secret are kept, as they may belong to it. Version 4294967295 fits 32 bits and so reads as a
  // newer version, whereas 4294967296 does not fit and makes the whole blob unreadable. The array
  // form needs exactly its three values, and a byte order mark ahead of the object is not skipped
  // as white space.
  const CredentialCase cases[] = {
      {R"({"v":1,"access_key_id":"  AK  ","secret_access_key":" s "})", "", "AK", " s "},
      {R"({"v":1,"access_key_id":" ","secret_access_key":""})", "the access key ID is empty"},
      {R"({"v":1,"access_key_id":"AK","secret_access_key":""})", "the secret access key is empty"},
      {R"({"v":0,"access_key_id":"AK","secret_access_key":"s"})", ""},
      {R"({"v":2,"access_key_id":"AK","secret_access_key":"s"})",
       "the stored credential was written by a newer version of this app"},
      {R"({"v":4294967295,"access_key_id":"AK","secret_access_key":"s"})",
       "the stored credential was written by a newer version of this app"},
      {R"({"v":1,"region":"x","access_key_id":"AK","secret_access_key":"s","more":[1]})", ""},
      {R"([1,"AK","s"])", ""},
      {" \n\t{\"v\":1,\"access_key_id\":\"AK\",\"secret_access_key\":\"s\"}\r\n ", ""},
      {R"({"v":1,"access_key_id":"AK","secret_access_key":"s","v":1})", unreadable},
      {R"({"v":1,"access_key_id":"AK","secret_access_key":"s"} x)", unreadable},
      {R"({"v":1,"access_key_id":"AK","secret_access_key":"s"}{})", unreadable},
      {R"({"v":-1,"access_key_id":"AK","secret_access_key":"s"})", unreadable},
      {R"({"v":4294967296,"access_key_id":"AK","secret_access_key":"s"})", unreadable},
      {R"({"v":1.0,"access_key_id":"AK","secret_access_key":"s"})", unreadable},
      {R"({"v":"1","access_key_id":"AK","secret_access_key":"s"})", unreadable},
      {R"({"v":1,"access_key_id":"AK"})", unreadable},
      {R"({"v":1,"access_key_id":"AK","secret_access_key":5})", unreadable},
      {R"([1,"AK"])", unreadable},
      {R"([1,"AK","s",4])", unreadable},
      {R"("AK")", unreadable},
      {"", unreadable},
      {"\xEF\xBB\xBF{\"v\":1,\"access_key_id\":\"AK\",\"secret_access_key\":\"s\"}", unreadable},
  };
  for (const auto& c : cases) {
    const auto read = CredentialBlob::decode(bytes_of(c.stored));
    if (c.message.empty()) {
      ASSERT_TRUE(read.has_value()) << c.stored << ": " << read.error().display();
      EXPECT_EQ(read->access_key_id, c.id) << c.stored;
      EXPECT_EQ(text_of(read->secret_access_key), c.secret) << c.stored;
    } else {
      ASSERT_FALSE(read.has_value()) << c.stored;
      EXPECT_EQ(read.error().display(), std::string(kMessagePrefix) + c.message) << c.stored;
    }
  }
}

TEST(CredentialBlob, TheSizeCapComesBeforeParsing) {
  const std::string frame = R"({"v":1,"access_key_id":"AK","secret_access_key":""})";
  // The frame is 51 bytes with its empty secret, which leaves 8192 - 51 = 8141 bytes of filler.
  const std::string at_cap = R"({"v":1,"access_key_id":"AK","secret_access_key":")" +
                             std::string(kMaxCredentialBlobBytes - frame.size(), 'k') + "\"}";
  ASSERT_EQ(at_cap.size(), 8192u);
  const auto read = CredentialBlob::decode(bytes_of(at_cap));
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(read->secret_access_key.size(), 8192u - frame.size());

  // The first would still be readable JSON with its trailing space, the second is not JSON at all.
  // Both get the size message, which shows that the length is tested before the content.
  for (const std::string& over : {at_cap + " ", std::string(8193, '\xff')}) {
    const auto refused = CredentialBlob::decode(bytes_of(over));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(),
              "backup credential is unusable: the stored credential is implausibly large");
  }
}

TEST(CredentialBlob, RefusesToWriteASecretThatIsNotUtf8) {
  // The writer would put U+FFFD in place of the byte and store another secret.
  auto credential = ObjectStoreCredential::create("AK", SecretBytes::from_text("ab\xff"));
  // create accepts the invalid byte; the UTF-8 check belongs to encode, which is why the refusal
  // is expected only there.
  ASSERT_TRUE(credential.has_value());
  const auto blob = CredentialBlob::encode(*credential);
  ASSERT_FALSE(blob.has_value());
  EXPECT_EQ(blob.error().display(),
            "backup credential is unusable: the secret access key is not valid UTF-8");
}

// The writers write only what the readers read back: a blob that would be
// longer than the cap is refused, one of exactly the cap's length is
// written and reads back the same.
TEST(HostCredentialBlob, WritesNoBlobPastTheCap) {
  // The frame takes 26 bytes and each secret byte two digits: (8192 - 26) / 2 = 4083.
  EXPECT_EQ(HostCredentialBlob::kMaxSecretBytes, 4083u);
  // 4083 fills the cap exactly and 4084 would need 26 + 8168 = 8194 bytes. At 4096 the digits
  // alone come to 8192, so a check that forgot the frame would let it through.
  for (const std::size_t size :
       {std::size_t{4083}, std::size_t{4084}, std::size_t{4095}, std::size_t{4096}}) {
    SecretBytes secret = SecretBytes::zeroed(size);
    for (std::size_t i = 0; i < size; ++i) {
      // The cast keeps the low eight bits. As 7 is odd, the pattern runs through all 256 byte
      // values before it repeats, so every hex digit is written in both positions.
      secret.mutable_bytes()[i] = static_cast<std::uint8_t>(i * 7);
    }
    const auto blob = HostCredentialBlob::encode(secret.bytes());
    if (size > HostCredentialBlob::kMaxSecretBytes) {
      ASSERT_FALSE(blob.has_value()) << size;
      EXPECT_EQ(blob.error().display(),
                std::string(kMessagePrefix) + "the stored peer secret could not be encoded");
      continue;
    }
    ASSERT_TRUE(blob.has_value()) << blob.error().display();
    // Equality holds because 8192 - 26 is even, so halving it leaves no byte over.
    EXPECT_EQ(blob->size(), kMaxCredentialBlobBytes);
    const auto back = HostCredentialBlob::decode(blob->bytes());
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_TRUE(*back == secret);
  }
  // Read from the shorter array form, a secret too long for the object
  // form is not written.
  const std::string array = "[1,\"" + std::string(2 * 4093, 'a') + "\"]";
  // The array frame is only 6 bytes, which leaves room for 2 * 4093 digits. As an object the same
  // secret would take 26 + 8186 = 8212 bytes, so what decode accepts is not always something
  // encode can write back.
  ASSERT_EQ(array.size(), 8192u);
  const auto read = HostCredentialBlob::decode(bytes_of(array));
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_FALSE(HostCredentialBlob::encode(read->bytes()).has_value());
}

TEST(CredentialBlob, WritesNoBlobPastTheCap) {
  // The frame counts the id "AK" and both quotes of the secret, 51 bytes in all, so only the
  // escaped content of the secret is left to add.
  constexpr std::size_t kFrame =
      std::string_view(R"({"v":1,"access_key_id":"AK","secret_access_key":""})").size();
  // Plain letters take one byte each, so 8141 of them fit and 8142 do not. For the control
  // characters 8141 / 6 rounds down to 1356: 51 + 1356 * 6 = 8187 fits, and one more makes 8193.
  // That last secret is far shorter than the cap, so a check on its raw length would miss it.
  const struct {
    std::string secret;
    bool written;
  } cases[] = {
      {std::string(kMaxCredentialBlobBytes - kFrame, 's'), true},
      {std::string(kMaxCredentialBlobBytes - kFrame + 1, 's'), false},
      // Escaped, each control character takes six bytes.
      {std::string((kMaxCredentialBlobBytes - kFrame) / 6, '\x01'), true},
      {std::string((kMaxCredentialBlobBytes - kFrame) / 6 + 1, '\x01'), false},
  };
  for (const auto& c : cases) {
    auto credential = ObjectStoreCredential::create("AK", SecretBytes::from_text(c.secret));
    ASSERT_TRUE(credential.has_value());
    const auto blob = CredentialBlob::encode(*credential);
    if (!c.written) {
      ASSERT_FALSE(blob.has_value()) << c.secret.size();
      EXPECT_EQ(blob.error().display(),
                std::string(kMessagePrefix) + "the credential could not be encoded for storage");
      continue;
    }
    ASSERT_TRUE(blob.has_value()) << blob.error().display();
    // Not an equality: the control-character case stops at 8187 bytes, since another escape would
    // not fit.
    EXPECT_LE(blob->size(), kMaxCredentialBlobBytes);
    const auto back = CredentialBlob::decode(blob->bytes());
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(text_of(back->secret_access_key), c.secret);
  }
  // Read from the array form, whose frame is shorter.
  const std::string array = "[1,\"AK\",\"" + std::string(8192 - 11, 's') + "\"]";
  ASSERT_EQ(array.size(), 8192u);
  const auto read = CredentialBlob::decode(bytes_of(array));
  ASSERT_TRUE(read.has_value()) << read.error().display();
  // The array frame is 11 bytes, so this secret has 8181. In the object form it would need 51 +
  // 8181 = 8232 bytes, over the cap.
  EXPECT_FALSE(CredentialBlob::encode(*read).has_value());
}

TEST(HostCredentialBlob, RefusesEachFaultWithItsMessage) {
  // Bytes 0 to 15 in order, 32 digits; the checks on size and on the last byte below depend on it.
  const std::string hex16 = "000102030405060708090a0b0c0d0e0f";
  // White space around the hex and upper-case digits are accepted, and the keys may come in either
  // order. Version 0 is refused here, unlike in CredentialBlob, and with the same text as version
  // 2. The three unusable secrets are one of 15 bytes, one with a letter that is no hex digit and
  // one with an odd number of digits. A repeated key fails while the record is read, before its
  // hex is looked at.
  const struct {
    std::string stored;
    std::string message;  // empty: reads
  } cases[] = {
      {R"({"v":1,"shared_secret":")" + hex16 + "\"}", ""},
      {R"({"v":1,"shared_secret":" 000102030405060708090A0B0C0D0E0F "})", ""},
      {R"([1,")" + hex16 + "\"]", ""},
      {R"({"shared_secret":")" + hex16 + R"(","v":1,"note":null})", ""},
      {R"({"v":0,"shared_secret":")" + hex16 + "\"}",
       "the stored peer secret was written by a newer version"},
      {R"({"v":2,"shared_secret":")" + hex16 + "\"}",
       "the stored peer secret was written by a newer version"},
      {R"({"v":1,"shared_secret":"000102030405060708090a0b0c0d0e"})",
       "the stored peer secret is not usable"},
      {R"({"v":1,"shared_secret":"0g0102030405060708090a0b0c0d0e0f"})",
       "the stored peer secret is not usable"},
      {R"({"v":1,"shared_secret":")" + hex16 + "0\"}", "the stored peer secret is not usable"},
      {R"({"v":1,"shared_secret":")" + hex16 + R"(","shared_secret":"00"})",
       "the stored peer secret could not be read"},
      {R"({"v":1})", "the stored peer secret could not be read"},
      {R"({"v":1,"shared_secret":")" + hex16 + "\"}]", "the stored peer secret could not be read"},
      {R"({"v":-1,"shared_secret":")" + hex16 + "\"}", "the stored peer secret could not be read"},
      {std::string(8193, ' '), "the stored peer secret is implausibly large"},
  };
  for (const auto& c : cases) {
    // The version is compared before the hex is parsed, so a blob with a wrong version reports
    // that even when its secret is good.
    const auto read = HostCredentialBlob::decode(bytes_of(c.stored));
    if (c.message.empty()) {
      ASSERT_TRUE(read.has_value()) << c.stored << ": " << read.error().display();
      EXPECT_EQ(read->size(), 16u);
      EXPECT_EQ(read->bytes()[15], 0x0F);
    } else {
      ASSERT_FALSE(read.has_value()) << c.stored;
      EXPECT_EQ(read.error().display(), std::string(kMessagePrefix) + c.message) << c.stored;
    }
  }
  // 8192 bytes are read: the blob padded with white space to the cap.
  std::string padded = R"({"v":1,"shared_secret":")" + hex16 + "\"}";
  // resize only appends here: the object is 26 + 32 = 58 bytes and 8134 spaces follow it. Together
  // with the 8193 spaces refused above, this fixes the cap as inclusive.
  padded.resize(kMaxCredentialBlobBytes, ' ');
  EXPECT_TRUE(HostCredentialBlob::decode(bytes_of(padded)).has_value());
}

}  // namespace qm::backup::credential_blob_test
