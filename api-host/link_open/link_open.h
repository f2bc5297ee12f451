// The external link policy: which link targets the program hands to the
// desktop's default handler. Allowed are web pages (http, https) whose host,
// read as a browser reads it (web_host.h), is not blocklisted, e-mail
// addresses (mailto, without a field that attaches a file) and local files
// (file://) or network shares (two backslashes) that are not of an
// executable type; everything else is refused with a reason. Every decision
// is written to the audit trail under the stream "quillmark.link_interaction".
//
// The check reads the href, read-only tables and, for a local file, the
// file's type and permissions (it opens nothing): any number run at once.
// All lengths are in bytes of the UTF-8 text.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api-host/link_open/blocklist/blocklist.h"
#include "api-host/link_open/web_host.h"

namespace qm::link_open {

inline constexpr std::string_view kAuditStream = "quillmark.link_interaction";

// Why a target is refused; each reason's word is both the audit `reason`
// and the error text the front end gets.
enum class LinkBlockReason {
  kUnsafeScheme,   // "unsafe_scheme": empty, leading '-', a control character,
                   // or a scheme-like text that is not allowed
  kNotOpenable,    // "not_openable": no scheme-like text before the first ':',
                   // or a web target without a host a browser could open
  kExecExtension,  // "exec_extension": a file or share of an executable type,
                   // or a local program without an extension
  kBlocklist,      // "blocklist": a web host in the host blocklist
};
std::string_view reason_word(LinkBlockReason reason);

// The whole policy. Answers the target to open (the href without Unicode
// white space at either end, letter case as received; a mailto: target
// without its `attach` fields) or the reason for refusing it. For web
// targets the host a browser would open (web_link_host) is looked up in
// `list`, and for an IPv4-mapped IPv6 address the IPv4 address inside it too;
// a web target without such a host is not openable. For file:// targets the
// file type is checked on the path as written and on the path as the opener
// reads it (cut at '?' or '#', percent escapes decoded), either match
// refusing, and an existing file of this machine with an execute permission
// and no extension is refused as well: the desktop would run it. A field of
// a mailto: query named `attach` or `attachment` (any letter case, percent
// escapes decoded) is dropped: some mail programs attach the file it names.
std::expected<std::string, LinkBlockReason> check_external_link(
    std::string_view href, const HostKeyList& list = HostKeyList::shipped());

// The host of a web target as a browser reads it (web_link_host's name);
// nothing when it names none a browser could open.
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
