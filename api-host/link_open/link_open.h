// The external link policy: which link targets the program hands to the
// desktop's default handler. Allowed are web pages (http, https) whose host
// is not blocklisted, e-mail addresses (mailto) and local files (file://) or
// network shares (two backslashes) that are not of an executable type;
// everything else is refused with a reason. Every decision is written to
// the audit trail under the stream "quillmark.link_interaction".
//
// The check reads only the href and read-only tables: any number run at
// once. All lengths are in bytes of the UTF-8 text.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api-host/link_open/blocklist/blocklist.h"

namespace qm::link_open {

inline constexpr std::string_view kAuditStream = "quillmark.link_interaction";

// Why a target is refused; each reason's word is both the audit `reason`
// and the error text the front end gets.
enum class LinkBlockReason {
  kUnsafeScheme,   // "unsafe_scheme": empty, leading '-', a control character,
                   // or a scheme-like text that is not allowed
  kNotOpenable,    // "not_openable": no scheme-like text before the first ':'
  kExecExtension,  // "exec_extension": a file or share of an executable type
  kBlocklist,      // "blocklist": a web host in the host blocklist
};
std::string_view reason_word(LinkBlockReason reason);

// The whole policy. Answers the target to open (the href without Unicode
// white space at either end, letter case as received) or the reason for
// refusing it. For web targets the host a browser would open is looked up in
// `list`: the authority ends at '/', '?', '#' or '\', and percent escapes in
// the host are decoded. For file:// targets the file type is checked on the
// path as written and on the path as the opener reads it (cut at '?' or '#',
// percent escapes decoded); either match refuses.
std::expected<std::string, LinkBlockReason> check_external_link(
    std::string_view href, const HostKeyList& list = HostKeyList::shipped());

// The host of a web target (one holding "://"), ASCII letters lower-cased
// and percent escapes decoded; nothing when the authority names none. A user
// part (up to the last '@') and a port (from the first ':') are not the
// host; a bracketed address gives "[".
std::optional<std::string> http_link_host(std::string_view target);

// The `scheme` value of the audit events: "unc" for a share path; else the
// text before the first ':' (the whole text when it holds none) with ASCII
// letters lower-cased; "unknown" when that is empty. Trims first.
std::string link_scheme_label(std::string_view href);

// The refusal event: WARN `link_blocked` with `scheme` (of the href) and
// `reason` (the reason's word).
void emit_link_blocked(std::string_view href, LinkBlockReason reason);

// What the desktop opener is handed for an allowed target: a share path
// \\server\share\rest becomes smb://server/share/rest (either slash
// separates; other bytes outside the URI's unreserved set are
// percent-encoded); any other target is handed over unchanged.
std::string opener_uri(std::string_view target);

}  // namespace qm::link_open
