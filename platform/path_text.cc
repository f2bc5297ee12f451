#include "platform/path_text.h"

#include <string>

#include "platform/text.h"

namespace qm {
namespace path_text_detail {

constexpr std::string_view kScheme = "file:";
constexpr std::string_view kHexDigits = "0123456789ABCDEF";

// The bytes a path keeps as they are in its URI: letters, digits and the
// punctuation that means nothing special inside a URI's path.
bool kept_in_uri(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!$&'()*+,-./:=@_~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string file_uri(std::string_view path) {
  std::string out = "file://";
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (kept_in_uri(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 0xF];
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// URI schemes ignore letter case ("FILE:" is "file:").
bool has_file_scheme(std::string_view text) {
  return ascii_lower(text.substr(0, kScheme.size())) == kScheme;
}

// The path part of a file URI after its authority: percent escapes decoded.
std::expected<std::string, PathTextError> decode_uri_path(std::string_view part) {
  std::string out;
  out.reserve(part.size());
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (part[i] != '%') {
      out += part[i];
      continue;
    }
    if (i + 2 >= part.size()) {
      return std::unexpected(PathTextError::not_local);
    }
    const int high = hex_value(part[i + 1]);
    const int low = hex_value(part[i + 2]);
    if (high < 0 || low < 0) return std::unexpected(PathTextError::not_local);
    const char byte = static_cast<char>(high * 16 + low);
    // An escaped "/" would join two names into one path step.
    if (byte == '/') return std::unexpected(PathTextError::not_local);
    if (byte == '\0') return std::unexpected(PathTextError::holds_nul);
    out += byte;
    i += 2;
  }
  return out;
}

std::expected<std::filesystem::path, PathTextError> path_of_file_uri(std::string_view uri) {
  std::string_view rest = uri.substr(kScheme.size());
  // A fragment has no meaning for a file; a name holding "#" escapes it.
  if (rest.find('#') != std::string_view::npos) return std::unexpected(PathTextError::not_local);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::unexpected(PathTextError::not_local);
    const std::string_view host = rest.substr(0, slash);
    if (!host.empty() && host != "localhost") return std::unexpected(PathTextError::not_local);
    rest.remove_prefix(slash);
  }
  if (!rest.starts_with('/')) return std::unexpected(PathTextError::not_local);
  auto bytes = decode_uri_path(rest);
  if (!bytes) return std::unexpected(bytes.error());
  return std::filesystem::path(std::move(*bytes));
}

}  // namespace path_text_detail

std::optional<std::string> path_text(const std::filesystem::path& path) {
  using namespace path_text_detail;
  if (is_valid_utf8(path.native())) return path.native();
  if (!path.native().starts_with('/')) return std::nullopt;
  return file_uri(path.native());
}

std::expected<std::filesystem::path, PathTextError> local_path_from_text(std::string_view text) {
  using namespace path_text_detail;
  // A NUL would end the path early where the system reads it: another file.
  if (text.find('\0') != std::string_view::npos) return std::unexpected(PathTextError::holds_nul);
  if (text.starts_with('/')) return std::filesystem::path(text);
  if (!has_file_scheme(text)) return std::unexpected(PathTextError::not_local);
  return path_of_file_uri(text);
}

std::optional<std::filesystem::path> path_from_text(std::string_view text) {
  auto path = local_path_from_text(text);
  if (!path) return std::nullopt;
  return std::move(*path);
}

}  // namespace qm
