// What the generated source provides (written at build time by
// embed/blocklist_embed.cc into the build folder); used by blocklist.cc only.
#pragma once

#include <string_view>

namespace qm::link_open::detail {

// The bytes of hosts.sha256, whose form the build checked.
std::string_view shipped_key_text();

}  // namespace qm::link_open::detail
