#include "backup/transport/pairing_text.h"

#include "backup/format/secret_bytes.h"
#include "platform/text.h"

namespace qm::pairing_text {

Cleaned::Cleaned(std::string_view text) {
  // Room for the whole text at once: a grown buffer would leave copies of
  // the code behind, unwiped.
  text_.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto cp = next_code_point(text, pos);
    if (cp && (*cp == U'-' || is_unicode_white_space(*cp))) continue;
    if (!cp || *cp > 0x7f) {
      text_ += '?';
    } else if (*cp >= U'a' && *cp <= U'z') {
      text_ += static_cast<char>(*cp - U'a' + U'A');
    } else {
      text_ += static_cast<char>(*cp);
    }
  }
}

Cleaned::~Cleaned() { wipe_string(text_); }

}  // namespace qm::pairing_text
