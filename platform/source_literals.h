// Literals for generated source: the build tools that embed files in the
// program (the asset table, the host blocklist) write C++ and assembler
// source whose strings must hold any bytes exactly.
#pragma once

#include <string>
#include <string_view>

namespace qm::source_literals {

// A C++ string literal holding `text` exactly.
std::string cpp_literal(std::string_view text);

// An assembler string holding `text` (a path), as `.incbin` takes it.
std::string asm_string(std::string_view text);

}  // namespace qm::source_literals
