// The program's version: what the window's configuration names, and what a
// new notebook's format manifest and each backup's manifest record of the
// program that wrote them. It is written only here: CMakeLists.txt reads the
// project's version from the line below.
#pragma once

#include <string_view>

namespace qm {

inline constexpr std::string_view kAppVersion = "0.9.3";

}  // namespace qm
