// The backup family's secret scan: fails the test when a secret (a secret
// access key, a shared secret, a pairing code) shows anywhere the program
// leaves text a person or another program can read — an answer, standard
// error, the audit files, or any file under a folder the test names (the
// application data folder, a destination). Each secret is looked for raw,
// JSON-escaped, in hexadecimal of either case and in base64 at each of the
// three alignments it can fall on inside a longer encoding.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "testing/process/core_scan.h"
#include "testing/process/memory_scan.h"
#include "testing/test_support.h"

namespace qm::testing {

class SecretScan {
 public:
  // Secrets shorter than 8 bytes would be found by chance: the scan takes
  // none.
  void add(std::string_view secret) {
    EXPECT_GE(secret.size(), 8u) << "a secret this short would be found by chance";
    raw_.push_back(std::string(secret));
    forms_.push_back(std::string(secret));
    // A secret of raw bytes that are no UTF-8 has no JSON text of its own:
    // its replaced form matches nothing, and the hex and base64 forms stand.
    forms_.push_back(nlohmann::json(std::string(secret))
                         .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    forms_.back() = forms_.back().substr(1, forms_.back().size() - 2);
    forms_.push_back(hex(secret, "0123456789abcdef"));
    forms_.push_back(hex(secret, "0123456789ABCDEF"));
    for (std::size_t lead = 0; lead < 3; ++lead) {
      // The characters that depend on the secret's bytes alone.
      const std::string encoded = base64(std::string(lead, '\0') + std::string(secret));
      const std::size_t skip = lead == 0 ? 0 : 4;
      if (encoded.size() > skip + 4)
        forms_.push_back(encoded.substr(skip, encoded.size() - skip - 4));
    }
  }
  void add(std::span<const std::uint8_t> secret) {
    add(std::string_view(reinterpret_cast<const char*>(secret.data()), secret.size()));
  }

  // A failure naming `where` when `text` holds a form of a secret.
  void check_text(std::string_view where, std::string_view text) const {
    for (const std::string& form : forms_) {
      EXPECT_EQ(text.find(form), std::string_view::npos) << "a secret shows in " << where;
    }
  }
  // A failure naming each secret the running process `pid` still holds in
  // its memory, as it was given, memory marked not to be dumped included
  // (testing/process/memory_scan.h; needs root).
  void check_memory(std::string_view where, pid_t pid) const {
    ASSERT_TRUE(memory_readable(pid)) << "the memory of " << where << " cannot be read";
    EXPECT_EQ(memory_holding(pid, raw_), std::vector<std::string>{}) << "in " << where;
  }
  // The same in a core gcore takes of `pid` (testing/process/core_scan.h),
  // which holds its threads' registers beside its memory: the whole core
  // where that is affordable (see `whole_cores_taken`), else the registers
  // alone, the memory being what check_memory reads.
  void check_core(std::string_view where, pid_t pid) const {
    const auto core = core_holding(
        pid, raw_, whole_cores_taken() ? CoreParts::memory_and_registers : CoreParts::registers);
    ASSERT_TRUE(core.has_value()) << core.error();
    EXPECT_EQ(*core, std::vector<std::string>{}) << "in a core of " << where;
  }
  // Whether check_core takes whole cores: a sanitizer build's program maps
  // terabytes, which gcore would write out; the released build's core, a
  // gigabyte of mostly untouched pages, takes seconds.
  static constexpr bool whole_cores_taken() {
#if defined(__SANITIZE_ADDRESS__)
    return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return false;
#else
    return true;
#endif
#else
    return true;
#endif
  }
  // The same for every regular file under `root` (nothing when it is absent).
  void check_tree(const std::filesystem::path& root) const {
    std::error_code ec;
    if (!std::filesystem::exists(root, ec)) return;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file()) continue;
      // Read in bulk: a folder destination keeps a reserve of 64 MiB.
      check_text(entry.path().string(), read_text(entry.path()));
    }
  }

 private:
  static std::string hex(std::string_view bytes, std::string_view digits) {
    std::string out;
    for (const unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
    return out;
  }
  static std::string base64(std::string_view bytes) {
    constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (const unsigned char c : bytes) {
      bits = (bits << 8) | c;
      count += 8;
      while (count >= 6) {
        count -= 6;
        out += kAlphabet[(bits >> count) & 63];
      }
    }
    if (count > 0) out += kAlphabet[(bits << (6 - count)) & 63];
    return out;
  }

  std::vector<std::string> forms_;
  std::vector<std::string> raw_;  // each secret as given
};

}  // namespace qm::testing
