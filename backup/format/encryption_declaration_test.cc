/*
 * Pins the declaration's exact text and the outcome of each stage that judges it: from_json for
 * the shape, accept for version and key naming, AeadDeclaration::check for cipher and chunking,
 * and check_portable for the memory cost. The stages are tried against one golden text and the
 * declaration value that must print as it. Faulty input is made either by editing that text, when
 * the reader is under test, or by changing the value, when a later check is. Error texts are
 * compared closely, so a change of wording, order of checks or reported position shows here.
 */
#include "backup/format/encryption_declaration.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "backup/format/key_material.h"
#include "backup/objects/errors/destination.h"
#include "backup/objects/errors/encryption.h"
#include "testing/process/program.h"

namespace qm::backup::encryption_declaration_test {

// The established declaration with a fixed salt (bytes 0 to 15) and a fixed
// wrapped key (bytes 100 to 171).
constexpr std::string_view kGolden = R"({
  "declaration_version": 2,
  "kdf": {
    "id": "argon2id",
    "version": "0x13",
    "m_cost_kib": 19456,
    "t_cost": 2,
    "p_cost": 1,
    "salt": "AAECAwQFBgcICQoLDA0ODw=="
  },
  "aead": {
    "id": "xchacha20poly1305",
    "nonce_len": 19,
    "tag_len": 16,
    "overhead": 35,
    "chunk_bytes": 1048576
  },
  "nonce_scheme": "stream-chunk-counter",
  "key_naming": {
    "scheme": "form-ii-hmac-sha256-content-leaves"
  },
  "wrapped_dek": "ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoOEhYaHiImKi4yNjo+QkZKTlJWWl5iZmpucnZ6foKGio6Slpqeoqaqr"
})";

// The cast wraps past 255, which neither use reaches: 72 bytes from 100 end at 171.
std::vector<std::uint8_t> counting(std::uint8_t from, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(from + i);
  return out;
}

// Must stay in step with kGolden, since the tests compare the two in both directions. The memory
// cost of 19456 KiB lies under the portability floor of 65536.
EncryptionDeclaration established() {
  return EncryptionDeclaration::established(19456, 2, 1,
                                            key_material::base64_encode(counting(0, 16)),
                                            key_material::base64_encode(counting(100, 72)));
}

// The golden text with `from` replaced by `to` (once, where it first stands).
std::string edited(std::string_view from, std::string_view to) {
  std::string text(kGolden);
  const auto at = text.find(from);
  // This expectation does not stop the test, so a pattern that is not found is handled below by
  // returning the text unedited; replace at npos would throw.
  EXPECT_NE(at, std::string::npos) << from;
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// The golden text with members this build does not know at every level.
std::string with_unknown_members() {
  std::string text(kGolden);
  // The leading quote keeps the "scheme" pattern from matching inside "nonce_scheme", and the lone
  // brace finds the outermost object, which opens the text. The unknown member beside tag_len
  // holds a tag_len of its own, so a reader that failed to skip nested values whole would see a
  // repeat or the value 3.
  const std::pair<std::string_view, std::string_view> edits[] = {
      {"\"scheme\":", "\"x\": [1, {\"y\": null}], \"scheme\":"},
      {"\"id\": \"argon2id\"", "\"x\": null, \"id\": \"argon2id\""},
      {"\"tag_len\"", "\"x\": {\"tag_len\": 3}, \"tag_len\""},
      {"{", "{\n  \"future\": {\"a\": 1},"},
  };
  for (const auto& [from, to] : edits) text.replace(text.find(from), from.size(), to);
  return text;
}

// Gives an independent view of the layout: Python keeps the members' order and prints with a
// two-space indent. The lines are joined without a final break, as to_json writes them.
std::string python_reprint(std::string_view text) {
  qm::testing::ChildProcess python(
      {"python3", "-c",
       "import json, sys\nsys.stdout.write(json.dumps(json.loads(sys.stdin.read()), indent=2) + "
       "\"\\n\")"},
      {});
  python.write_line(std::string(text));
  // The script reads its input to the end before it prints, so without this the loop below would
  // wait for output that cannot come.
  python.close_input();
  std::string out;
  while (auto line = python.read_line()) out += (out.empty() ? "" : "\n") + *line;
  EXPECT_EQ(python.wait(), 0) << python.stderr_text();
  return out;
}

TEST(EncryptionDeclaration, EstablishedIsTheGoldenTextAndReadsBack) {
  const auto declaration = established();
  const std::string text = declaration.to_json();
  EXPECT_EQ(text, kGolden);
  // Equal texts show that the indent, spacing and member order are what a common JSON printer
  // produces, not just what kGolden happens to hold.
  EXPECT_EQ(python_reprint(text), text);

  auto read = EncryptionDeclaration::from_json(text);
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(*read, declaration);
  auto accepted = EncryptionDeclaration::accept(text);
  ASSERT_TRUE(accepted.has_value()) << accepted.error().display();
  EXPECT_EQ(*accepted, declaration);
  // A refusal turns into 0, which is no valid chunk size, so it shows as a mismatch.
  EXPECT_EQ(AeadDeclaration::check(*accepted).value_or(0), 1048576u);
  EXPECT_TRUE(encryption_declaration::check_portable(declaration.kdf).has_value());

  // Changing the copy must leave the source alone; clone copies the strings too.
  auto copy = declaration.clone();
  copy.kdf.salt = "changed";
  EXPECT_EQ(declaration.kdf.salt, "AAECAwQFBgcICQoLDA0ODw==");
}

TEST(EncryptionDeclaration, PublicParametersLeaveTheSecretsOut) {
  auto declaration = established();
  const auto text = records::to_text(declaration.public_parameters());
  EXPECT_EQ(
      text,
      R"({"declaration_version":2,"kdf":{"id":"argon2id","version":"0x13","m_cost_kib":19456,)"
      R"("t_cost":2,"p_cost":1},"aead":{"id":"xchacha20poly1305","nonce_len":19,"tag_len":16,)"
      R"("overhead":35,"chunk_bytes":1048576},"nonce_scheme":"stream-chunk-counter",)"
      R"("key_naming":{"scheme":"form-ii-hmac-sha256-content-leaves"}})");
  const auto value = nlohmann::ordered_json::parse(text);
  // Five of the six top-level members remain, as wrapped_dek is dropped.
  EXPECT_EQ(value.size(), 5u);
  // Searching the whole text also covers the salt's place inside kdf, which the count of top-level
  // members would miss.
  EXPECT_EQ(text.find("salt"), std::string::npos);
  EXPECT_EQ(text.find("wrapped_dek"), std::string::npos);

  // The two written forms differ here: the public parameters keep an absent chunk size as null,
  // while to_json leaves the member out.
  declaration.aead.chunk_bytes.reset();
  const auto without =
      nlohmann::ordered_json::parse(records::to_text(declaration.public_parameters()));
  ASSERT_TRUE(without["aead"].contains("chunk_bytes"));
  EXPECT_TRUE(without["aead"]["chunk_bytes"].is_null());
}

TEST(EncryptionDeclaration, ReadsOnlyTheShapeItDeclares) {
  struct Case {
    std::string name;
    std::string text;
    std::string reason;  // empty: reads, equal to the golden declaration
  } cases[] = {
      {"no declaration_version", edited("\"declaration_version\": 2,", ""),
       "missing field `declaration_version` at line 23 column 1"},
      {"a member repeated inside kdf", edited("\"t_cost\": 2,", "\"t_cost\": 2, \"t_cost\": 3,"),
       "duplicate field `t_cost` at line 7 column 25"},
      {"unknown members at every level", with_unknown_members(), ""},
      {"a negative t_cost", edited("\"t_cost\": 2", "\"t_cost\": -1"), "invalid value"},
      {"m_cost_kib beyond 32 bits", edited("19456", "4294967296"), "invalid value"},
      {"a fractional nonce_len", edited("\"nonce_len\": 19", "\"nonce_len\": 1.5"), "invalid type"},
      {"trailing text", std::string(kGolden) + " {}", "trailing characters at line 23 column 3"},
      {"an array", "[2]",
       "invalid type: sequence, expected struct EncryptionDeclaration at line 1 column 0"},
      {"an array of the values", "[2, {}, {}, \"s\", {}, \"w\"]",
       "invalid type: sequence, expected struct EncryptionDeclaration at line 1 column 0"},
      {"kdf as an array",
       edited(
           "{\n    \"id\": \"argon2id\",\n    \"version\": \"0x13\",\n    \"m_cost_kib\": 19456,\n"
           "    \"t_cost\": 2,\n    \"p_cost\": 1,\n    \"salt\": \"AAECAwQFBgcICQoLDA0ODw==\"\n  "
           "}",
           "[\"argon2id\", \"0x13\", 19456, 2, 1, \"AAECAwQFBgcICQoLDA0ODw==\"]"),
       "invalid type: sequence, expected struct KdfDeclaration at line 3 column 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = EncryptionDeclaration::from_json(c.text);
    if (c.reason.empty()) {
      ASSERT_TRUE(read.has_value()) << read.error().to_string();
      // Skipped members leave no trace, so the result equals a declaration that never had them.
      EXPECT_EQ(*read, established());
      continue;
    }
    ASSERT_FALSE(read.has_value());
    // Compared as a prefix, so rows that give just the kind of fault leave the rest of the message
    // and its position open.
    EXPECT_TRUE(read.error().to_string().starts_with(c.reason)) << read.error().to_string();
    // The same bytes go through accept to show that a fault of shape keeps its message and
    // position, with the destination's prefix put before it.
    auto accepted = EncryptionDeclaration::accept(c.text);
    ASSERT_FALSE(accepted.has_value());
    EXPECT_EQ(
        accepted.error().display(),
        "backup destination encryption declaration is unreadable: " + read.error().to_string());
  }
}

TEST(EncryptionDeclaration, AChunkSizeAbsentOrNullReadsAndFailsTheCheck) {
  // The pattern takes the comma after overhead with it; a comma left before the closing brace
  // would make the text invalid JSON and test something else.
  const std::string absent = edited(",\n    \"chunk_bytes\": 1048576", "");
  const std::string null = edited("1048576", "null");
  for (const auto& text : {absent, null}) {
    auto read = EncryptionDeclaration::accept(text);
    ASSERT_TRUE(read.has_value()) << read.error().display();
    EXPECT_EQ(read->aead.chunk_bytes, std::nullopt);
    // Accepting does not look at the chunk size, so the missing value is first refused here, when
    // a caller is about to use the cipher.
    auto checked = AeadDeclaration::check(*read);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().display(),
              "backup destination encryption declaration is unreadable: a version 2 declaration "
              "must name its chunk size");
    // Both forms are written back without the member: a null that was read is not kept as null.
    EXPECT_EQ(read->to_json(), absent);
  }
}

TEST(EncryptionDeclaration, AcceptanceJudgesVersionAndKeyNaming) {
  struct Case {
    std::string text;
    std::string display;
  } cases[] = {
      {edited("\"declaration_version\": 2", "\"declaration_version\": 0"),
       "this backup destination uses format v0, which this version of Quillmark no longer reads "
       "(it reads v2 and newer)"},
      {edited("\"declaration_version\": 2", "\"declaration_version\": 1"),
       "this backup destination uses format v1, which this version of Quillmark no longer reads "
       "(it reads v2 and newer)"},
      {edited("\"declaration_version\": 2", "\"declaration_version\": 3"),
       "backup destination encryption declaration is unreadable: declaration_version 3 is newer "
       "than this build supports (2)"},
      {edited("form-ii-hmac-sha256-content-leaves", "form-i"),
       "backup destination encryption declaration is unreadable: unsupported key_naming scheme "
       "'form-i' \xe2\x80\x94 this build implements 'form-ii-hmac-sha256-content-leaves' and will "
       "not guess at another, because deriving object keys in the wrong domain makes every stored "
       "object unfindable"},
  };
  // Versions on either side of 2 fail differently: 0 and 1 are retired formats, while 3 counts as
  // an invalid declaration because it is newer than the build.
  for (const auto& c : cases) {
    auto accepted = EncryptionDeclaration::accept(c.text);
    ASSERT_FALSE(accepted.has_value()) << c.text;
    EXPECT_EQ(accepted.error().display(), c.display);
  }
  // The second row is version 1. The typed fields are checked as well as the text, since get gives
  // null when the error is of another kind.
  auto retired = EncryptionDeclaration::accept(cases[1].text);
  const auto* fields = retired.error().get<svc_error::BackupDestinationFormatRetired>();
  ASSERT_NE(fields, nullptr);
  EXPECT_EQ(fields->found, 1u);
  EXPECT_EQ(fields->minimum, 2u);
}

TEST(AeadDeclaration, CheckDecidesInOrder) {
  using D = EncryptionDeclaration;
  // The chunk sizes probe both halves of the rule. 65536 and 16777216 are the inclusive ends;
  // 196608 is in range but is three times 65536, not a power of two; 32768 and 33554432 are powers
  // of two just outside the range.
  struct Case {
    std::string name;
    void (*edit)(D&);
    std::string reason;  // empty: passes
  } cases[] = {
      {"65536", [](D& d) { d.aead.chunk_bytes = 65536; }, ""},
      {"16777216", [](D& d) { d.aead.chunk_bytes = 16777216; }, ""},
      {"0", [](D& d) { d.aead.chunk_bytes = 0; }, "unsupported chunk size 0 bytes"},
      {"32768", [](D& d) { d.aead.chunk_bytes = 32768; }, "unsupported chunk size 32768 bytes"},
      {"65535", [](D& d) { d.aead.chunk_bytes = 65535; }, "unsupported chunk size 65535 bytes"},
      {"196608", [](D& d) { d.aead.chunk_bytes = 196608; }, "unsupported chunk size 196608 bytes"},
      {"16777217", [](D& d) { d.aead.chunk_bytes = 16777217; },
       "unsupported chunk size 16777217 bytes"},
      {"33554432", [](D& d) { d.aead.chunk_bytes = 33554432; },
       "unsupported chunk size 33554432 bytes"},
      {"wrong AEAD and nonce scheme",
       [](D& d) {
         // Two faults at once show the order: the cipher's reason is given, so the nonce scheme
         // was not reached.
         d.aead.id = "aes256gcm";
         d.nonce_scheme = "random";
       },
       "unsupported AEAD 'aes256gcm' (nonce 19, tag 16, overhead 35)"},
      {"wrong tag", [](D& d) { d.aead.tag_len = 12; },
       "unsupported AEAD 'xchacha20poly1305' (nonce 19, tag 12, overhead 35)"},
      {"wrong nonce scheme", [](D& d) { d.nonce_scheme = "random"; },
       "unsupported nonce scheme 'random' at declaration version 2"},
      {"nonce_len 24 after the scheme passed", [](D& d) { d.aead.nonce_len = 24; },
       "unsupported AEAD 'xchacha20poly1305' (nonce 24, tag 16, overhead 35)"},
      {"wrong overhead", [](D& d) { d.aead.overhead = 40; },
       "unsupported AEAD 'xchacha20poly1305' (nonce 19, tag 16, overhead 40)"},
      {"no chunk size and a wrong nonce_len",
       [](D& d) {
         // The nonce length is judged before the chunk size, so its reason wins although both are
         // wrong.
         d.aead.chunk_bytes.reset();
         d.aead.nonce_len = 24;
       },
       "unsupported AEAD 'xchacha20poly1305' (nonce 24, tag 16, overhead 35)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built afresh for each row, so one row's edit cannot reach the next.
    auto declaration = established();
    c.edit(declaration);
    auto checked = AeadDeclaration::check(declaration);
    if (c.reason.empty()) {
      ASSERT_TRUE(checked.has_value()) << checked.error().display();
      // On success the check returns the declared chunk size itself, not merely a pass.
      EXPECT_EQ(*checked, *declaration.aead.chunk_bytes);
      continue;
    }
    ASSERT_FALSE(checked.has_value());
    // Reads the reason from the typed error, which leaves out the prefix that display adds.
    const auto* invalid = checked.error().get<svc_error::BackupEncryptionDeclarationInvalid>();
    ASSERT_NE(invalid, nullptr);
    EXPECT_EQ(invalid->reason, c.reason);
  }
}

TEST(EncryptionDeclaration, PortabilityFloorIs65536KiB) {
  KdfDeclaration kdf = established().kdf;
  // The limit is inclusive: 65536 KiB passes and one KiB more is refused.
  kdf.m_cost_kib = 65536;
  EXPECT_TRUE(encryption_declaration::check_portable(kdf).has_value());
  kdf.m_cost_kib = 65537;
  auto refused = encryption_declaration::check_portable(kdf);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(
      refused.error().display(),
      "key-derivation memory cost 65537 KiB exceeds the portability floor 65536 KiB; a backup "
      "made with it may not be recoverable on another machine");
}

}  // namespace qm::backup::encryption_declaration_test
