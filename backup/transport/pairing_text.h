// What the readers of both pairing codes share: the typed text cleaned of
// its separators, held in a buffer that is wiped when it goes, since a code
// carries a secret (the long code) or is one (the short code).
#pragma once

#include <string>
#include <string_view>

namespace qm::pairing_text {

// The text without Unicode white space and "-" (wherever they stand),
// ASCII letters upper-cased, one byte a character: every character that is
// not ASCII, and every ill-formed sequence, becomes "?" (which is no
// symbol), so that sizes count characters.
class Cleaned {
 public:
  explicit Cleaned(std::string_view text);
  ~Cleaned();
  Cleaned(const Cleaned&) = delete;
  Cleaned& operator=(const Cleaned&) = delete;

  std::string_view text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace qm::pairing_text
