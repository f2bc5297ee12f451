#include "desktop/path_text.h"

#include <glib.h>

#include "platform/text.h"

namespace qm::desktop {

std::optional<std::string> path_text(const std::filesystem::path& path) {
  if (is_valid_utf8(path.native())) return path.native();
  char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (!uri) return std::nullopt;
  std::string text = uri;
  g_free(uri);
  return text;
}

std::optional<std::filesystem::path> path_from_text(std::string_view text) {
  // A NUL would end the path early where the system reads it: another file.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  if (text.starts_with('/')) return std::filesystem::path(text);
  if (!text.starts_with("file:")) return std::nullopt;
  const std::string uri(text);
  char* host = nullptr;
  char* name = g_filename_from_uri(uri.c_str(), &host, nullptr);
  const bool local = host == nullptr || std::string_view(host) == "localhost";
  g_free(host);
  std::optional<std::filesystem::path> path;
  if (name && local) path = std::filesystem::path(name);
  g_free(name);
  return path;
}

}  // namespace qm::desktop
