// The cases of the link command as the front end meets them: each href with
// the reply it gets, the target the opener is handed and the one audit event
// written. Kept as data so that the same table can be driven through the
// command table and the headless runner too.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qm::link_dispatch::testing {

// A host, an address and an international domain (in its ASCII form) of the
// shipped blocklist. When a new list drops one, name another of its kind: a
// test checks that these are listed.
inline constexpr std::string_view kListedHost = "52mj.susuwei.cn";
inline constexpr std::string_view kListedAddress = "1.1.104.12";
inline constexpr std::string_view kListedIdn = "xn--90abegbttpjb3bzb2j.xn--p1ai";
// kListedIdn as it is written in Unicode, in capitals, and percent-encoded.
inline constexpr std::string_view kListedIdnUnicode =
    "\xd0\xb2\xd0\xb5\xd0\xb1\xd1\x82\xd0\xb5\xd1\x85\xd0\xbd\xd0\xbe\xd0\xbb\xd0\xbe"
    "\xd0\xb3\xd0\xb8\xd1\x8f.\xd1\x80\xd1\x84";
inline constexpr std::string_view kListedIdnCapitals =
    "\xd0\x92\xd0\x95\xd0\x91\xd0\xa2\xd0\x95\xd0\xa5\xd0\x9d\xd0\x9e\xd0\x9b\xd0\x9e"
    "\xd0\x93\xd0\x98\xd0\xaf.\xd0\xa0\xd0\xa4";
inline constexpr std::string_view kListedIdnEscaped =
    "%D0%B2%D0%B5%D0%B1%D1%82%D0%B5%D1%85%D0%BD%D0%BE%D0%BB%D0%BE%D0%B3%D0%B8%D1%8F.%D1%80%D1%84";

struct LinkCommandCase {
  std::string href;           // as the front end sends it
  std::string error;          // the error text; empty when the reply is null
  std::string opened;         // what the opener is handed; empty when it is not called
  std::string audit;          // the event: "op field=value ..."
  bool opener_fails = false;  // the opener answers a failure
};

inline std::vector<LinkCommandCase> link_command_cases() {
  const std::string listed(kListedHost);
  auto blocked = [](std::string scheme, std::string reason) {
    return "link_blocked scheme=" + scheme + " reason=" + reason;
  };
  auto opened = [](std::string scheme) { return "link_opened scheme=" + scheme; };
  // The host with its first byte, or its dots, written as percent escapes.
  auto escape_first = [](const std::string& host) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    const auto byte = static_cast<unsigned char>(host.front());
    return std::string{'%', kDigits[byte >> 4], kDigits[byte & 0x0F]} + host.substr(1);
  };
  auto escape_dots = [](std::string host) {
    for (std::size_t at; (at = host.find('.')) != std::string::npos;) host.replace(at, 1, "%2E");
    return host;
  };
  return {
      // White space around a target is dropped; letter case is kept.
      {"  https://example.org/page  ", "", "https://example.org/page", opened("https")},
      {"HTTPS://EXAMPLE.ORG", "", "HTTPS://EXAMPLE.ORG", opened("https")},
      // Empty, blank, a leading hyphen, control characters inside.
      {"", "unsafe_scheme", "", blocked("unknown", "unsafe_scheme")},
      {"   ", "unsafe_scheme", "", blocked("unknown", "unsafe_scheme")},
      {"-https://example.org", "unsafe_scheme", "", blocked("-https", "unsafe_scheme")},
      {"https://exam\tple.org/", "unsafe_scheme", "", blocked("https", "unsafe_scheme")},
      {"https://example.org/a\nb", "unsafe_scheme", "", blocked("https", "unsafe_scheme")},
      {"https://example.org/a\x7f"
       "b",
       "unsafe_scheme", "", blocked("https", "unsafe_scheme")},
      {"https://example.org/a\xc2\x85"
       "b",
       "unsafe_scheme", "", blocked("https", "unsafe_scheme")},
      // Outside the allow-list.
      {"javascript:alert(1)", "unsafe_scheme", "", blocked("javascript", "unsafe_scheme")},
      {"data:text/plain,x", "unsafe_scheme", "", blocked("data", "unsafe_scheme")},
      {"ftp://host/x", "unsafe_scheme", "", blocked("ftp", "unsafe_scheme")},
      {"C:\\Users\\a.pdf", "unsafe_scheme", "", blocked("c", "unsafe_scheme")},
      {"/relative/path", "not_openable", "", blocked("/relative/path", "not_openable")},
      {"#anchor", "not_openable", "", blocked("#anchor", "not_openable")},
      {"//server/share/x", "not_openable", "", blocked("//server/share/x", "not_openable")},
      {"file:/C:/a.pdf", "unsafe_scheme", "", blocked("file", "unsafe_scheme")},
      // Local files and shares: executable types are refused.
      {"file:///C:/Users/me/report.PDF", "", "file:///C:/Users/me/report.PDF", opened("file")},
      {"file:///C:/Users/me/setup.EXE", "exec_extension", "", blocked("file", "exec_extension")},
      {"file:///C:/x/run.ps1", "exec_extension", "", blocked("file", "exec_extension")},
      {"file:///C:/x/app.appref-ms", "exec_extension", "", blocked("file", "exec_extension")},
      {"file:///C:/x/.exe", "", "file:///C:/x/.exe", opened("file")},
      {"file:///C:/x/setup.exe?x=1", "exec_extension", "", blocked("file", "exec_extension")},
      {"file:///C:/x/setup%2Eexe", "exec_extension", "", blocked("file", "exec_extension")},
      {"\\\\server\\share\\tool.bat", "exec_extension", "", blocked("unc", "exec_extension")},
      {"\\\\server\\share\\notes.txt", "", "\\\\server\\share\\notes.txt", opened("unc")},
      // Mail, and web targets whatever their path.
      {"mailto:someone", "", "mailto:someone", opened("mailto")},
      {"https://setup.example.org/app.exe", "", "https://setup.example.org/app.exe",
       opened("https")},
      // Web hosts: only the host a browser would open is looked up.
      {"https://" + listed + "/", "blocklist", "", blocked("https", "blocklist")},
      {"https://docs." + listed + "/", "blocklist", "", blocked("https", "blocklist")},
      {"https://user:secret@" + listed + ":8443/x", "blocklist", "", blocked("https", "blocklist")},
      {"https://a@b@" + listed + "/", "blocklist", "", blocked("https", "blocklist")},
      {"https://" + listed + "@ok.example:8443/", "", "https://" + listed + "@ok.example:8443/",
       opened("https")},
      {"https://" + listed + "\\@ok.org", "blocklist", "", blocked("https", "blocklist")},
      {"https://" + escape_first(listed) + "/", "blocklist", "", blocked("https", "blocklist")},
      {"https://" + escape_dots(listed) + "/", "blocklist", "", blocked("https", "blocklist")},
      // The host a browser reads: an address in any notation, IPv4-mapped
      // IPv6, slashes and backslashes before the host, full stops of other
      // scripts, an international domain in Unicode, in capitals or escaped.
      {"http://16869388/", "blocklist", "", blocked("http", "blocklist")},
      {"http://0x1.0x1.0x68.0xc/", "blocklist", "", blocked("http", "blocklist")},
      {"http://01.01.0150.014/", "blocklist", "", blocked("http", "blocklist")},
      {"http://1.1.26636/", "blocklist", "", blocked("http", "blocklist")},
      {"http://[::ffff:1.1.104.12]/", "blocklist", "", blocked("http", "blocklist")},
      {"http:///1.1.104.12/", "blocklist", "", blocked("http", "blocklist")},
      {"http://\\1.1.104.12/", "blocklist", "", blocked("http", "blocklist")},
      {"http://1\xe3\x80\x82"
       "1\xe3\x80\x82"
       "104\xe3\x80\x82"
       "12/",
       "blocklist", "", blocked("http", "blocklist")},
      {"https://" + std::string(kListedIdnUnicode) + "/", "blocklist", "",
       blocked("https", "blocklist")},
      {"https://" + std::string(kListedIdnCapitals) + "/", "blocklist", "",
       blocked("https", "blocklist")},
      {"https://" + std::string(kListedIdnEscaped) + "/", "blocklist", "",
       blocked("https", "blocklist")},
      {"http://1.1.104.13/", "", "http://1.1.104.13/", opened("http")},
      // A web target without a host a browser could open.
      {"http://", "not_openable", "", blocked("http", "not_openable")},
      {"https://user@/", "not_openable", "", blocked("https", "not_openable")},
      {"https://exa mple.org/", "not_openable", "", blocked("https", "not_openable")},
      {"https://example.org:65536/", "not_openable", "", blocked("https", "not_openable")},
      {"http://intranet/", "", "http://intranet/", opened("http")},
      // A field of a mail link that attaches a file is dropped.
      {"mailto:a@example.org?subject=Hi&%41ttach=/etc/passwd&body=x", "",
       "mailto:a@example.org?subject=Hi&body=x", opened("mailto")},
      // The opener's failure.
      {"https://example.org/", "open_failed", "https://example.org/",
       "link_open_failed scheme=https", true},
  };
}

}  // namespace qm::link_dispatch::testing
