// The secret scan proves itself: a secret planted raw, JSON-escaped, in
// hexadecimal of either case and inside a longer base64 text at each of the
// three alignments is found, in a text and in a file under a folder; text
// without it passes. The planted forms are made by libsodium's encoders and
// the JSON library, not by the scan's own.
#include "testing/process/secret_scan.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "testing/test_support.h"

namespace qm::testing::secret_scan_test {

std::string hex_of(const std::string& bytes, bool upper) {
  std::string out(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                 bytes.size());
  out.pop_back();
  if (upper) {
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string base64_of(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

// Every form a secret can leak in, each inside other text.
std::vector<std::string> leaks_of(const std::string& secret) {
  std::vector<std::string> leaks = {
      "key=" + secret + ";",
      hex_of(secret, false),
      "0x" + hex_of(secret, true),
  };
  if (secret.find('\0') == std::string::npos && secret.find('\xff') == std::string::npos) {
    leaks.push_back(nlohmann::json{{"value", secret}}.dump());
  }
  for (const std::string lead : {"", "a", "ab"}) {
    leaks.push_back(R"({"blob":")" + base64_of(lead + secret + "tail") + R"("})");
  }
  return leaks;
}

TEST(SecretScan, FindsASecretInEachFormItCanLeakIn) {
  ASSERT_GE(sodium_init(), 0);
  const std::string text_secret = "pa\"ss\\w\xc3\xb6rd\n-of-the-den";
  const std::string byte_secret("\x00\xff\x10\x80secretbytes\x7f", 16);
  for (const std::string& secret : {text_secret, byte_secret}) {
    SecretScan scan;
    scan.add(secret);
    for (const std::string& leak : leaks_of(secret)) {
      SCOPED_TRACE(leak);
      EXPECT_NONFATAL_FAILURE(scan.check_text("a planted answer", leak), "a planted answer");
    }
    scan.check_text("a clean answer", R"({"ok":"nothing to see","secret":"elsewhere"})");
  }
}

TEST(SecretScan, FindsASecretInAnyFileUnderTheFolder) {
  const std::string secret = "shared-secret-of-the-den-computer";
  SecretScan scan;
  scan.add(secret);
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "deep" / "er");
  write_text(dir.path() / "clean.json", R"({"nothing":"here"})");
  scan.check_tree(dir.path());
  write_text(dir.path() / "deep" / "er" / "audit.log", "op=save " + hex_of(secret, false) + "\n");
  EXPECT_NONFATAL_FAILURE(scan.check_tree(dir.path()), "audit.log");
  scan.check_tree(dir.path() / "absent");
}

}  // namespace qm::testing::secret_scan_test
