// Trimming of Unicode white space (the White_Space property) at both ends of
// a text. Bytes that are not valid UTF-8 count as text, not as white space.
#pragma once

#include <string_view>

namespace qm::backup_text {

std::string_view trim_white_space(std::string_view text);

}  // namespace qm::backup_text
