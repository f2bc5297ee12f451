#include "api-host/link_open/link_open.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/hex.h"
#include "platform/text.h"
#include "toolkit/audit_emit.h"

namespace qm::link_open {
namespace link_open_detail {

// File types that run code when opened: Windows' own, then those that start
// a program from this desktop's file manager or default handler (a launcher,
// a shell script, a portable application, a Flatpak reference).
constexpr std::array<std::string_view, 31> kExecExtensions = {
    "exe",    "bat",         "cmd",       "com", "scr",     "dll",      "lnk",       "vbs",
    "vbe",    "ps1",         "ps2",       "msi", "msp",     "reg",      "jar",       "pif",
    "cpl",    "msc",         "hta",       "wsh", "wsf",     "scf",      "inf",       "ws",
    "gadget", "application", "appref-ms", "sh",  "desktop", "appimage", "flatpakref"};
constexpr std::size_t kLongestExecExtension = 11;

// Exact equality after ASCII lower-casing; a long text is never copied.
bool is_exec_extension(std::string_view extension) {
  if (extension.size() > kLongestExecExtension) return false;
  return std::ranges::find(kExecExtensions, ascii_lower(extension)) != kExecExtensions.end();
}

bool is_separator(char c) { return c == '/' || c == '\\'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The path after its Windows prefix: a share \\server\share (either slash,
// both names non-empty) or a drive letter and ':'. A prefix is not a
// component, so a path that is only a prefix names no file.
std::string_view without_prefix(std::string_view path) {
  if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
    const std::string_view rest = path.substr(2);
    const std::size_t server_end = std::ranges::find_if(rest, is_separator) - rest.begin();
    if (server_end == 0 || server_end == rest.size()) return path;
    const std::string_view after_server = rest.substr(server_end + 1);
    const std::size_t share_end =
        std::ranges::find_if(after_server, is_separator) - after_server.begin();
    if (share_end == 0) return path;
    return after_server.substr(share_end);
  }
  if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') return path.substr(2);
  return path;
}

// The last component of a Windows path ('/' and '\' both separate; empty
// and '.' components do not count); nothing when there is none or it is "..".
std::optional<std::string_view> windows_file_name(std::string_view path) {
  path = without_prefix(path);
  std::optional<std::string_view> last;
  while (!path.empty()) {
    const std::size_t end = std::ranges::find_if(path, is_separator) - path.begin();
    const std::string_view piece = path.substr(0, end);
    if (!piece.empty() && piece != ".") last = piece;
    path.remove_prefix(std::min(end + 1, path.size()));
  }
  if (!last || *last == "..") return std::nullopt;
  return last;
}

// The text after the last '.' of a file name; nothing when the name holds no
// '.' or its only '.' is its first character (".exe" has no extension).
std::optional<std::string_view> extension(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return file_name.substr(dot + 1);
}

// The file-type rule: whether the path names a file of an executable type.
bool names_executable(std::string_view path) {
  const auto name = windows_file_name(path);
  if (!name) return false;
  const auto ext = extension(*name);
  return ext && is_exec_extension(*ext);
}

// The path of a file:// target as the opener reads it: after the scheme and
// its two slashes, up to the first '?' or '#', percent escapes decoded.
std::string opener_file_path(std::string_view target) {
  std::string_view path = target.substr(std::string_view("file://").size());
  path = path.substr(0, path.find_first_of("?#"));
  return percent_decoded(path);
}

bool is_scheme_char(char c) {
  return is_ascii_letter(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
}

// The reason for a target outside the allow-list: a text before the first
// ':' (or the whole target) that has the form of a scheme is an unsafe one
// (javascript, data, ftp, a drive letter, a bare domain); anything else
// names no openable place (/docs/a.pdf, #top, //server/share, :x).
LinkBlockReason classify(std::string_view target) {
  const std::string_view head = target.substr(0, target.find(':'));
  if (!head.empty() && std::ranges::all_of(head, is_scheme_char)) {
    return LinkBlockReason::kUnsafeScheme;
  }
  return LinkBlockReason::kNotOpenable;
}

using Verdict = std::expected<std::string, LinkBlockReason>;

Verdict allow(std::string_view target) { return std::string(target); }
Verdict refuse(LinkBlockReason reason) { return std::unexpected(reason); }

// A share path: the file-type rule on the whole target.
Verdict share_verdict(std::string_view target) {
  return names_executable(target) ? refuse(LinkBlockReason::kExecExtension) : allow(target);
}

// The local paths the desktop may open for a file:// target: the path after
// the authority (GIO reads no host into a local file), percent escapes
// decoded, cut at '#' as GIO cuts it and also at '?' as a browser does. A
// path holding a NUL names no file.
std::vector<std::filesystem::path> local_file_paths(std::string_view target) {
  std::string_view rest = target.substr(std::string_view("file://").size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return {};
  rest.remove_prefix(slash);
  std::vector<std::filesystem::path> paths;
  for (const std::string_view cut : {"#", "?#"}) {
    const std::string path = percent_decoded(rest.substr(0, rest.find_first_of(cut)));
    if (path.find('\0') == std::string::npos) paths.emplace_back(path);
  }
  return paths;
}

// An existing regular file with an execute permission and no extension: the
// desktop runs such a file rather than show it.
bool is_extensionless_program(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (error || !fs::is_regular_file(status)) return false;
  constexpr fs::perms kExecute =
      fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  if ((status.permissions() & kExecute) == fs::perms::none) return false;
  const std::string name = path.filename().string();
  const auto ext = extension(name);
  return !ext || ext->empty();
}

// A file:// target: the file-type rule on the path as written (after
// "file://" when the scheme is in lower case, else the whole target) and on
// the path as the opener reads it, so setup.exe?x=1 and setup%2Eexe are
// caught too; and a program without an extension on this machine.
Verdict file_verdict(std::string_view target) {
  const std::string_view written = target.starts_with("file://") ? target.substr(7) : target;
  if (names_executable(written) || names_executable(opener_file_path(target)) ||
      std::ranges::any_of(local_file_paths(target), is_extensionless_program)) {
    return refuse(LinkBlockReason::kExecExtension);
  }
  return allow(target);
}

// A web target: the host a browser reads (and the IPv4 address inside an
// IPv4-mapped IPv6 one) is refused when it or a parent domain is
// blocklisted; a target without a host a browser could open is refused as
// not openable.
Verdict web_verdict(std::string_view target, const HostKeyList& list) {
  const auto host = web_link_host(target);
  if (!host) return refuse(LinkBlockReason::kNotOpenable);
  if (host_is_blocklisted(host->name, list) ||
      (host->mapped_ipv4 && host_is_blocklisted(*host->mapped_ipv4, list))) {
    return refuse(LinkBlockReason::kBlocklist);
  }
  return allow(target);
}

// Whether a field of a mailto: link's query is `attach`: some mail programs
// attach the file it names. Its name is read as a mail program reads it:
// percent escapes decoded, any letter case.
bool is_attach_field(std::string_view field) {
  const std::string name = ascii_lower(percent_decoded(field.substr(0, field.find('='))));
  return name == "attach" || name == "attachment";
}

// A mailto: target without its attach fields (the query is the text after
// the first '?', its fields separated by '&').
Verdict mail_verdict(std::string_view target) {
  const std::size_t query = target.find('?');
  if (query == std::string_view::npos) return allow(target);
  std::string out(target.substr(0, query));
  char separator = '?';
  for (std::string_view rest = target.substr(query + 1);;) {
    const std::size_t amp = rest.find('&');
    const std::string_view field = rest.substr(0, amp);
    if (!is_attach_field(field)) {
      out += separator;
      out += field;
      separator = '&';
    }
    if (amp == std::string_view::npos) return out;
    rest.remove_prefix(amp + 1);
  }
}

bool is_uri_unreserved(char c) {
  return is_ascii_letter(c) || is_ascii_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

}  // namespace link_open_detail

std::string_view reason_word(LinkBlockReason reason) {
  switch (reason) {
    case LinkBlockReason::kUnsafeScheme:
      return "unsafe_scheme";
    case LinkBlockReason::kNotOpenable:
      return "not_openable";
    case LinkBlockReason::kExecExtension:
      return "exec_extension";
    case LinkBlockReason::kBlocklist:
      return "blocklist";
  }
  return "unsafe_scheme";
}

std::expected<std::string, LinkBlockReason> check_external_link(std::string_view href,
                                                                const HostKeyList& list) {
  using namespace link_open_detail;
  const std::string_view target = trim_unicode_white_space(href);
  if (target.empty() || target.front() == '-') return refuse(LinkBlockReason::kUnsafeScheme);
  if (has_control_char(target)) return refuse(LinkBlockReason::kUnsafeScheme);
  if (target.starts_with("\\\\")) return share_verdict(target);
  // Every allowed prefix is at least 7 bytes long.
  if (target.size() < 7) return refuse(classify(target));
  const std::string prefix = ascii_lower(target.substr(0, 8));
  if (prefix.starts_with("http://") || prefix.starts_with("https://")) {
    return web_verdict(target, list);
  }
  if (prefix.starts_with("mailto:")) return mail_verdict(target);
  if (prefix.starts_with("file://")) return file_verdict(target);
  return refuse(classify(target));
}

std::optional<std::string> http_link_host(std::string_view target) {
  auto host = web_link_host(target);
  if (!host) return std::nullopt;
  return std::move(host->name);
}

std::string link_scheme_label(std::string_view href) {
  const std::string_view text = trim_unicode_white_space(href);
  if (text.starts_with("\\\\")) return "unc";
  const std::string_view head = text.substr(0, text.find(':'));
  return head.empty() ? "unknown" : ascii_lower(head);
}

void emit_link_blocked(std::string_view href, LinkBlockReason reason) {
  audit_emit::emit_failure(kAuditStream, "link_blocked",
                           {{"scheme", link_scheme_label(href)}, {"reason", reason_word(reason)}});
}

std::string opener_uri(std::string_view target) {
  using namespace link_open_detail;
  if (!target.starts_with("\\\\")) return std::string(target);
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out = "smb://";
  for (const char c : target.substr(2)) {
    const auto byte = static_cast<unsigned char>(c);
    if (is_separator(c)) {
      out += '/';
    } else if (is_uri_unreserved(c)) {
      out += c;
    } else {
      out += '%';
      out += kDigits[byte >> 4];
      out += kDigits[byte & 0x0F];
    }
  }
  return out;
}

}  // namespace qm::link_open
