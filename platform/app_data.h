// The application-data folder: $XDG_DATA_HOME when it is an absolute path,
// else $HOME/.local/share, joined with the application identifier; the
// folder inside it that holds the application's own files; and
// AppDataFolder, the folder as the shell found it at start-up, which command
// handlers take under the shell argument `app`.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace qm {

inline constexpr std::string_view kAppIdentifier = "com.kestrelia.quillmark";

// The folder, or nothing when neither variable gives a usable base.
// Nothing is created or checked.
std::optional<std::filesystem::path> app_data_folder();

// The folder inside the application-data folder that holds the
// application's own small files (its settings, the notebook catalog, the
// backup records): `<app data>/quillmark`. Only the path is built.
inline std::filesystem::path app_files_folder(const std::filesystem::path& app_data) {
  return app_data / "quillmark";
}

// The folder holding the audit trail's day files: `<app data>/logs`.
inline std::filesystem::path app_logs_folder(const std::filesystem::path& app_data) {
  return app_data / "logs";
}

// Makes the application-data folder and its `quillmark` and `logs` folders
// (missing parents as usual) and leaves each readable by its owner only
// (0700): the files in them name the user's notebooks, pages and
// destinations. A folder an older build made 0755 is tightened. Failures
// are left for the first use of the folder to report.
void make_app_folders_private(const std::filesystem::path& app_data);

// The folder found at start-up, kept by the shell for the life of the
// process: nothing when none was found (settings, the catalog and the
// backups then have nowhere to live, and the commands say so).
struct AppDataFolder {
  std::optional<std::filesystem::path> path;
};

}  // namespace qm
