#include "api-host/link_open/link_open.h"

#include <algorithm>
#include <array>

#include "platform/hex.h"
#include "platform/text.h"
#include "toolkit/audit_emit.h"

namespace qm::link_open {
namespace {

constexpr std::array<std::string_view, 23> kThreeLetterExecExtensions = {
    "exe", "bat", "cmd", "com", "scr", "dll", "lnk", "vbs", "vbe", "ps1", "ps2", "msi",
    "msp", "reg", "jar", "pif", "cpl", "msc", "hta", "wsh", "wsf", "scf", "inf"};

// Exact equality after ASCII lower-casing; the length picks the entries to
// compare, so a long text is never copied.
bool is_exec_extension(std::string_view extension) {
  switch (extension.size()) {
    case 2:
      return ascii_lower(extension) == "ws";
    case 3:
      return std::ranges::find(kThreeLetterExecExtensions, ascii_lower(extension)) !=
             kThreeLetterExecExtensions.end();
    case 6:
      return ascii_lower(extension) == "gadget";
    case 9:
      return ascii_lower(extension) == "appref-ms";
    case 11:
      return ascii_lower(extension) == "application";
    default:
      return false;
  }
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

// Every %XX (two hexadecimal digits of either case) as its byte; any other
// '%' stays as it is.
std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_digit_value(text[i + 1]);
      const int low = hex_digit_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high << 4 | low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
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

// A file:// target: the file-type rule on the path as written (after
// "file://" when the scheme is in lower case, else the whole target) and on
// the path as the opener reads it, so setup.exe?x=1 and setup%2Eexe are
// caught too.
Verdict file_verdict(std::string_view target) {
  const std::string_view written = target.starts_with("file://") ? target.substr(7) : target;
  if (names_executable(written) || names_executable(opener_file_path(target))) {
    return refuse(LinkBlockReason::kExecExtension);
  }
  return allow(target);
}

// A web target: refused when its host or a parent domain is blocklisted; a
// target without a host (http:// alone) is allowed.
Verdict web_verdict(std::string_view target, const HostKeyList& list) {
  const auto host = http_link_host(target);
  if (host && host_is_blocklisted(*host, list)) return refuse(LinkBlockReason::kBlocklist);
  return allow(target);
}

bool is_uri_unreserved(char c) {
  return is_ascii_letter(c) || is_ascii_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

}  // namespace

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
  if (prefix.starts_with("mailto:")) return allow(target);
  if (prefix.starts_with("file://")) return file_verdict(target);
  return refuse(classify(target));
}

std::optional<std::string> http_link_host(std::string_view target) {
  const std::size_t separator = target.find("://");
  if (separator == std::string_view::npos) return std::nullopt;
  std::string_view authority = target.substr(separator + 3);
  // A browser reads '\' as '/' in a web address: it ends the authority too.
  authority = authority.substr(0, authority.find_first_of("/?#\\"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  authority = authority.substr(0, authority.find(':'));
  if (authority.empty()) return std::nullopt;
  // The browser decodes escapes in the host before it looks the name up.
  return ascii_lower(percent_decoded(authority));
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
