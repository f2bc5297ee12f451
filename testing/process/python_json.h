// Python's json module as the reference writer of pretty JSON files:
// json.dumps(json.loads(text), indent=2, ensure_ascii=False) of each text,
// the form the program's pretty writer must produce byte for byte for a
// value read back from its own file. Texts and answers travel as
// hexadecimal lines, so any bytes pass; a text Python cannot read answers
// "(python refused)".
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/hex.h"
#include "testing/process/program.h"

namespace qm::testing {

inline std::vector<std::string> python_pretty_json(const std::vector<std::string>& texts) {
  static constexpr const char* kScript = R"py(
import json, sys
for line in sys.stdin:
    try:
        value = json.loads(bytes.fromhex(line.strip()).decode("utf-8"))
        print(json.dumps(value, indent=2, ensure_ascii=False).encode("utf-8").hex())
    except ValueError:
        print("(python refused)".encode("utf-8").hex())
)py";
  ChildProcess python({"python3", "-c", kScript}, {});
  for (const auto& text : texts) {
    python.write_line(to_hex({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
  }
  python.close_input();
  std::vector<std::string> out;
  while (auto line = python.read_line()) {
    const auto bytes = from_hex(*line);
    out.emplace_back(bytes ? std::string(bytes->begin(), bytes->end()) : "(not hexadecimal)");
  }
  EXPECT_EQ(python.wait(), 0) << python.stderr_text();
  EXPECT_EQ(out.size(), texts.size());
  return out;
}

inline std::string python_pretty_json(const std::string& text) {
  auto out = python_pretty_json(std::vector<std::string>{text});
  return out.empty() ? std::string() : out.front();
}

}  // namespace qm::testing
