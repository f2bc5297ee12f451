// Recovery codes: any text read as a typed code. A text that reads gives a
// key whose rendered code reads back to it and which the text matches; a
// text that does not gives an error whose text names no more lines than a
// code has.
#include "backup/format/recovery_code.h"

#include "fuzz/fuzz_support.h"

int qm::fuzz::recovery_code_fuzz::one_input(const std::uint8_t* data, std::size_t size) {
  using namespace qm;
  const std::string_view text = fuzz::as_text(data, size);
  auto key = recovery::parse_code(text);
  if (!key) {
    if (const auto* lines = std::get_if<RecoveryCodeError::UnreadableLines>(&key.error().value)) {
      fuzz::expect(!lines->lines.empty() && lines->lines.size() <= 7 && lines->lines.back() <= 7,
                   "the failing lines are data lines");
    }
    (void)key.error().display();
    return 0;
  }
  fuzz::expect(recovery::code_matches(*key, text).has_value(),
               "a text matches the key it reads as");
  const RecoveryCode code = recovery::render_code(*key, "fuzz");
  fuzz::expect(code.text().size() == RecoveryCode::kLength, "a rendered code is 119 characters");
  auto again = recovery::parse_code(code.text());
  fuzz::expect(again.has_value() && *again == *key, "a rendered code reads back to its key");
  return 0;
}
