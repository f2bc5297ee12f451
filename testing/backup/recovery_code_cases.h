// What the recovery-code scenarios share: the commands' fixed answers, the
// typed codes that do not read (each with the text and audit reason it must
// be answered with), and a declaration given a chunk size this build does
// not read.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "testing/test_support.h"

namespace qm::testing::recovery_code_cases {

using Json = nlohmann::ordered_json;

inline const std::string kLifecycle = "quillmark.bundle_lifecycle";
inline const std::string kLifecycleFailed = "quillmark.bundle_lifecycle_failed";
inline constexpr std::string_view kDifferentDestination =
    "this recovery code is for a different destination \u2014 it is a valid code, but not this "
    "one's";
inline constexpr std::string_view kNothingBackedUp =
    "nothing has been backed up to this destination yet, so this code cannot be confirmed "
    "against it";

// The check's whole answer for `result`, its sentence written out here.
inline Json check_reply(std::string_view result) {
  std::string message;
  if (result == "matches") {
    message = "This code opens this destination. Nothing was unlocked and nothing was changed.";
  } else if (result == "does_not_match") {
    message =
        "This code did not open this destination. That usually means it belongs to a different "
        "destination \u2014 but backed-up data that has been damaged looks exactly the same from "
        "here, so do not throw the code away on the strength of this. Keep it, and check it "
        "against any other destination you have.";
  } else {
    message =
        "Nothing has been backed up to this destination yet, so this code cannot be confirmed "
        "against it. That is not a sign the code is wrong \u2014 there is simply nothing here to "
        "check it against.";
  }
  return {{"result", result}, {"message", message}, {"unlocked", false}};
}

// A command's error record with no locked reason.
inline Json failure(std::string_view step, std::string_view message) {
  return {{"step", step}, {"message", message}, {"locked_reason", nullptr}};
}

// Of `events` ("op fields"), those of the given ops, in order.
inline std::vector<std::string> events_of(const std::vector<std::string>& events,
                                          const std::vector<std::string_view>& ops) {
  std::vector<std::string> out;
  for (const std::string& event : events) {
    const std::string_view op = std::string_view(event).substr(0, event.find(' '));
    for (std::string_view wanted : ops) {
      if (op == wanted) {
        out.push_back(event);
        break;
      }
    }
  }
  return out;
}

struct TranscriptionCase {
  const char* name;
  std::string text;
  std::string message;
  std::string_view reason;  // of backup_recovery_code_rejected
};

// The rendered code's text line `index` (0 the header), without its line
// feed.
inline std::string code_line(const std::string& code, std::size_t index) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < index; ++i) start = code.find('\n', start) + 1;
  return code.substr(start, code.find('\n', start) - start);
}

// `code` (a rendered code of eight lines) with text line `index` replaced.
inline std::string with_line(const std::string& code, std::size_t index, const std::string& line) {
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) out += (i == index ? line : code_line(code, i)) + "\n";
  return out;
}

// Ways of mistyping `code`; `other` is another destination's code.
inline std::vector<TranscriptionCase> transcription_cases(const std::string& code,
                                                          const std::string& other) {
  std::string mistyped = code_line(code, 3);
  mistyped[3] = mistyped[3] == 'A' ? 'B' : 'A';  // the line's first symbol
  std::string seven;
  for (std::size_t i = 0; i < 7; ++i) seven += code_line(code, i) + "\n";
  return {
      {"not a code", "hello", "this does not look like a recovery code", "transcription"},
      {"version 2", with_line(code, 0, "QMRC02"),
       "this code is version 2; this build reads version 1", "unknown_version"},
      {"seven lines", seven, "expected 8 lines, found 7", "transcription"},
      {"third line mistyped", with_line(code, 3, mistyped), "check these lines: 3",
       "transcription"},
      // Each line checks against its own position, so lines exchanged with
      // their labels fail one by one ...
      {"lines 3 and 4 exchanged",
       with_line(with_line(code, 3, code_line(code, 4)), 4, code_line(code, 3)),
       "check these lines: 3, 4", "transcription"},
      // ... and only a line that is right for its place but not for this
      // code gets past them: another code's fourth line.
      {"a line of another code in its place", with_line(code, 4, code_line(other, 4)),
       "every line reads correctly on its own, but not together \u2014 check for two lines "
       "swapped",
       "transcription"},
  };
}

// Rewrites the declaration of the folder destination at `folder` with
// `chunk_bytes`, every other field as it was.
inline void rewrite_chunk_bytes(const std::filesystem::path& folder, std::uint32_t chunk_bytes) {
  const std::filesystem::path file = folder / ".quillmark-backup-encryption.json";
  Json declaration = Json::parse(read_text(file));
  declaration["aead"]["chunk_bytes"] = chunk_bytes;
  write_text(file, declaration.dump());
}

}  // namespace qm::testing::recovery_code_cases
