// The application-data folder: $XDG_DATA_HOME when it is an absolute path,
// else $HOME/.local/share, joined with the application identifier.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace qm {

inline constexpr std::string_view kAppIdentifier = "com.kestrelia.quillmark";

// The folder, or nothing when neither variable gives a usable base.
// Nothing is created or checked.
std::optional<std::filesystem::path> app_data_folder();

}  // namespace qm
