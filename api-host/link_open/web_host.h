// The host of a web link as a browser reads it: the WHATWG URL standard's
// reading of an http or https URL, so that the policy looks up the host the
// browser will open, not a text that merely looks like it. The reading is
// the standard's, step for step: tabs and line breaks dropped, any number of
// slashes and backslashes after the scheme skipped, the authority ended by
// '/', '\', '?' or '#', the host after the last '@' and before the port,
// percent escapes decoded, IDNA applied (UTS #46 through ICU, as the
// standard sets it up), and a host that ends in a number read as an IPv4
// address in any of its notations (decimal, hexadecimal, octal, fewer than
// four parts). A host the standard refuses (a forbidden character, a bad
// address, a failed IDNA step) or an empty one is no host at all; so is an
// authority whose port is not a number up to 65535.
//
// Pure functions of their text: any number run at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm::link_open {

// A host as the standard writes it: a domain in lower-case ASCII, an IPv4
// address in dotted decimal, or an IPv6 address in brackets in its shortest
// form (lower-case hexadecimal, the longest run of zeros as "::").
struct WebHost {
  std::string name;
  // For an IPv4-mapped IPv6 address (::ffff:a.b.c.d), the IPv4 address in
  // dotted decimal: a browser connects to it.
  std::optional<std::string> mapped_ipv4;

  friend bool operator==(const WebHost&, const WebHost&) = default;
};

// The host of an http or https URL (the scheme in any letter case); nothing
// for any other text, or when the URL names no host a browser can open.
std::optional<WebHost> web_link_host(std::string_view url);

// The standard's host parser for the host text of an http or https URL
// (what stands between the user part and the port).
std::optional<WebHost> parse_web_host(std::string_view text);

// Every %XX (two hexadecimal digits of either case) as its byte; any other
// '%' stays as it is.
std::string percent_decoded(std::string_view text);

// The standard's "domain to ASCII" for a domain that is not plain ASCII or
// holds an "xn--" label: UTS #46 processing (non-transitional, bidi and
// joiner rules checked, no STD3 rules, no length checks); nothing when it
// fails. Implemented with ICU.
std::optional<std::string> idna_to_ascii(std::string_view domain);

}  // namespace qm::link_open
