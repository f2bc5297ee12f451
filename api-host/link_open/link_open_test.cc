// The link policy on a fixture blocklist made by scripts/blocklist.py: the
// verdicts beyond the command's own table, the host a browser would open,
// the audit label, and what the desktop opener is handed.
#include "api-host/link_open/link_open.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testing/link_open/blocklist.h"
#include "testing/test_support.h"

namespace qm::link_open {
namespace {

constexpr auto kUnsafe = LinkBlockReason::kUnsafeScheme;
constexpr auto kNotOpenable = LinkBlockReason::kNotOpenable;
constexpr auto kExec = LinkBlockReason::kExecExtension;
constexpr auto kBlocklist = LinkBlockReason::kBlocklist;

struct Verdict {
  std::string href;
  std::optional<LinkBlockReason> refused;  // nothing: allowed
};

class LinkPolicyTest : public ::testing::Test {
 protected:
  LinkPolicyTest() : text_(testing::script_key_list({"blocked.example"})) {}

  // The check over a list that holds blocked.example only.
  std::expected<std::string, LinkBlockReason> check(std::string_view href) {
    const auto list = HostKeyList::from_text(text_);
    EXPECT_TRUE(list) << text_;
    return check_external_link(href, list.value_or(HostKeyList::shipped()));
  }

  void expect_verdicts(const std::vector<Verdict>& cases) {
    for (const Verdict& c : cases) {
      const auto verdict = check(c.href);
      const std::string_view got = verdict ? "allowed" : reason_word(verdict.error());
      EXPECT_EQ(got, c.refused ? reason_word(*c.refused) : "allowed") << '"' << c.href << '"';
    }
  }

 private:
  std::string text_;
};

TEST_F(LinkPolicyTest, AllowedTargetsComeBackTrimmedWithTheirLetterCase) {
  EXPECT_EQ(check("\xc2\xa0 HTTPS://Example.ORG/Page\xe2\x80\x83\xe3\x80\x80").value(),
            "HTTPS://Example.ORG/Page");
  EXPECT_EQ(check("\t\\\\server\\share\\a.txt\n").value(), "\\\\server\\share\\a.txt");
}

TEST_F(LinkPolicyTest, ShortTargetsAndTheEdgesOfTheAllowList) {
  expect_verdicts({
      {"a", kUnsafe},
      {":", kNotOpenable},
      {":x", kNotOpenable},
      {"-", kUnsafe},
      {"example.org", kUnsafe},
      {"http:/", kUnsafe},
      {"https:/x", kUnsafe},
      {"mailto:", std::nullopt},
      {"MAILTO:Someone@Example.org", std::nullopt},
      {"file://", std::nullopt},
      {"\\\\", std::nullopt},
      {"//server", kNotOpenable},
      {std::string("a\0b", 3), kUnsafe},
      {"https://example.org/\xc2\x80", kUnsafe},
      {"https://example.org/\xc2\x9f", kUnsafe},
      {"https://example.org/\xc2\xa0x", std::nullopt},
  });
}

TEST_F(LinkPolicyTest, TheFileTypeRuleReadsWindowsPaths) {
  expect_verdicts({
      {"file:///C:/x/a.EXE", kExec},
      {"file:///C:/x/..exe", kExec},
      {"file:///C:/x/a.exe/", kExec},
      {"file:///C:/x/a.exe/.", kExec},
      {"file:///C:/x/a.exe\\", kExec},
      {"file:///C:/x/a.exe/..", std::nullopt},
      {"file:///C:/x/a.exe.", std::nullopt},
      {"file:///C:/x/a.exex", std::nullopt},
      {"file:///C:/x/a.ws", kExec},
      {"file:///C:/x/a.jar", kExec},
      {"file:///C:/x/a.Gadget", kExec},
      {"file:///C:/x/a.APPLICATION", kExec},
      {"file:///C:/x/a.appref", std::nullopt},
      {"file:///C:/x/a.ex", std::nullopt},
      {"FILE:///C:/x/setup.exe", kExec},
      {"File://host/a.bat", kExec},
      {"file://C:", std::nullopt},
      {"\\\\server\\share\\tool.exe\\", kExec},
      {"\\\\server/share/tool.exe", kExec},
      {"\\\\server\\share\\x\\..", std::nullopt},
      {"\\\\server\\tool.exe", std::nullopt},  // a share named tool.exe, not a file
      {"\\\\server\\share", std::nullopt},
      {"\\\\server", std::nullopt},
  });
}

TEST_F(LinkPolicyTest, TheDesktopsOwnProgramTypesAreRefusedToo) {
  expect_verdicts({
      {"file:///home/me/run.sh", kExec},
      {"file:///home/me/Start.Desktop", kExec},
      {"file:///home/me/Tool-x86_64.AppImage", kExec},
      {"file:///home/me/app.flatpakref", kExec},
      {"file:///home/me/app.desktop%3Fx", std::nullopt},  // a file named "app.desktop?x"
      {"file:///home/me/run.sh#top", kExec},
      {"\\\\server\\share\\launch.desktop", kExec},
      {"file:///home/me/notes.shx", std::nullopt},
      {"file:///home/me/script.bash", std::nullopt},
  });
}

TEST_F(LinkPolicyTest, AProgramWithoutAnExtensionOnThisMachineIsRefused) {
  namespace fs = std::filesystem;
  qm::testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const auto make = [&](const std::string& name, fs::perms perms) {
    qm::testing::write_text(root / name, "#!/bin/sh\n");
    fs::permissions(root / name, perms);
  };
  make("tool", fs::perms::owner_all);
  make("run.", fs::perms::owner_all);
  make("notes", fs::perms::owner_read | fs::perms::owner_write);
  make("report.txt", fs::perms::owner_all);
  make(".hidden", fs::perms::others_exec | fs::perms::owner_read);
  fs::create_directory(root / "folder");
  fs::create_symlink(root / "tool", root / "link");
  const std::string at = "file://" + root.string() + "/";
  expect_verdicts({
      {at + "tool", kExec},
      {at + "run.", kExec},
      {at + ".hidden", kExec},
      {at + "link", kExec},
      {at + "t%6Fol", kExec},
      {at + "tool?x=1", kExec},
      {at + "tool#x", kExec},
      {"file://some-host" + root.string() + "/tool", kExec},  // GIO opens the local file
      {at + "notes", std::nullopt},
      {at + "report.txt", std::nullopt},
      {at + "folder", std::nullopt},
      {at + "missing", std::nullopt},
      {at + "tool%00", std::nullopt},
  });
}

TEST_F(LinkPolicyTest, AMailLinkLosesItsAttachFields) {
  const struct {
    std::string href;
    std::string target;
  } cases[] = {
      {"mailto:a@example.org", "mailto:a@example.org"},
      {"mailto:a@example.org?attach=/etc/passwd", "mailto:a@example.org"},
      {"mailto:a@example.org?subject=x&ATTACH=~/.ssh/id_rsa&body=y",
       "mailto:a@example.org?subject=x&body=y"},
      {"mailto:a@example.org?%61ttach=a&%41TTACH=b&Attachment=c&attach", "mailto:a@example.org"},
      {"MAILTO:a@example.org?body=attach=x&cc=b", "MAILTO:a@example.org?body=attach=x&cc=b"},
      {"mailto:a@example.org?attached=x&attac=y&", "mailto:a@example.org?attached=x&attac=y&"},
      {"mailto:?attach=x&to=a@example.org", "mailto:?to=a@example.org"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.href).value_or("refused"), c.target) << c.href;
}

TEST_F(LinkPolicyTest, AFileTargetIsAlsoCheckedAsTheOpenerReadsIt) {
  expect_verdicts({
      {"file:///C:/x/setup.exe?x=1", kExec},
      {"file:///C:/x/setup.exe#top", kExec},
      {"file:///C:/x/setup%2Eexe", kExec},
      {"file:///C:/x/setup%2eEXE", kExec},
      {"file:///C:/x/setup.%65xe", kExec},
      {"file:///C:/x/setup.exe%2F", kExec},
      {"file:///C:/x/report.pdf?exe", std::nullopt},
      {"file:///C:/x/setup.exe%3Fx", std::nullopt},  // a file named "setup.exe?x"
      {"file:///C:/x/a%zzexe", std::nullopt},
      // A share path is handed over with every byte as written.
      {"\\\\server\\share\\setup.exe?x=1", std::nullopt},
      {"\\\\server\\share\\setup%2Eexe", std::nullopt},
  });
}

TEST_F(LinkPolicyTest, TheHostABrowserWouldOpenIsLookedUp) {
  expect_verdicts({
      {"https://blocked.example/", kBlocklist},
      {"http://BLOCKED.Example./x", kBlocklist},
      {"https://a.b.blocked.example/", kBlocklist},
      {"https://user@blocked.example:1/", kBlocklist},
      {"https://blocked.example\\@ok.org", kBlocklist},
      {"https://blocked.example\\x", kBlocklist},
      {"https://bl%6Fcked.example/", kBlocklist},
      {"https://%42LOCKED%2eexample/", kBlocklist},
      {"https://ok.org\\@blocked.example", std::nullopt},
      {"https://ok.org/@blocked.example", std::nullopt},
      {"https://ok.org?@blocked.example", std::nullopt},
      {"https://blocked.example.test/", std::nullopt},
      {"https://example/", std::nullopt},
      {"https://[::1]/", std::nullopt},
  });
}

TEST_F(LinkPolicyTest, AHostOfAMillionLabelsIsCheckedByItsShortParents) {
  std::string labels;
  for (int i = 0; i < 1'000'000; ++i) labels += "a.";
  const auto verdict = check("https://" + labels + "blocked.example/");
  ASSERT_FALSE(verdict);
  EXPECT_EQ(verdict.error(), kBlocklist);
  EXPECT_TRUE(check("https://" + labels + "example.org/"));
}

// International labels are converted a run of them at a time, not the
// whole name for each: a host of 2 MiB of them is read at once and refused
// under a listed domain; so is a shorter one in percent escapes, which is
// allowed under another.
TEST_F(LinkPolicyTest, AHostOfManyInternationalLabelsIsCheckedByItsShortParents) {
  std::string labels;
  while (labels.size() < 2 * 1024 * 1024) labels += "\u00e9t\u00e9.";
  const auto blocked = check("https://" + labels + "blocked.example/");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), kBlocklist);
  std::string escaped;
  while (escaped.size() < 64 * 1024) escaped += "%C3%A9t%C3%A9.";
  const auto escaped_blocked = check("https://" + escaped + "blocked.example/");
  ASSERT_FALSE(escaped_blocked);
  EXPECT_EQ(escaped_blocked.error(), kBlocklist);
  EXPECT_TRUE(check("https://" + escaped + "example.org/"));
}

TEST_F(LinkPolicyTest, AWebTargetWithoutAHostABrowserCouldOpenIsNotOpenable) {
  expect_verdicts({
      {"http://", kNotOpenable},
      {"HTTPS:///", kNotOpenable},
      {"https://user@/x", kNotOpenable},
      {"https://:443/", kNotOpenable},
      {"https://exa mple.org/", kNotOpenable},
      {"https://example.org:99999/", kNotOpenable},
      {"https://[::1/", kNotOpenable},
      {"https://xn--/", kNotOpenable},
      {"https://a\xe2\x80\x8d"
       "b.org/",
       kNotOpenable},  // a joiner between letters
      {"https://example.org:/", std::nullopt},
  });
}

TEST_F(LinkPolicyTest, AnIpv4MappedAddressIsLookedUpAsItsIpv4Address) {
  const std::string text = testing::script_key_list({"1.1.104.12"});
  const auto list = HostKeyList::from_text(text);
  ASSERT_TRUE(list) << text;
  for (const std::string_view href : {"http://[::ffff:1.1.104.12]/", "http://[::ffff:101:680c]/",
                                      "http://[0::FFFF:0101:680C]:80/"}) {
    const auto verdict = check_external_link(href, *list);
    EXPECT_EQ(verdict ? "allowed" : reason_word(verdict.error()), "blocklist") << href;
  }
  EXPECT_TRUE(check_external_link("http://[::1.1.104.12]/", *list));  // not a mapped address
}

// A list names an international host in whatever form it is written; its
// key must be that of the ASCII form the check reads from a link, or it would
// never block anything.
TEST(BlocklistScript, AnInternationalNameIsKeyedByTheAsciiFormTheCheckLooksUp) {
  const struct {
    std::string listed;
    std::string link;
  } cases[] = {
      {"b\xc3\xbc"
       "cher.example",
       "https://b\xc3\xbc"
       "cher.example/"},
      {"B\xc3\x9c"
       "CHER.EXAMPLE",
       "https://b\xc3\xbc"
       "cher.example/"},
      {"XN--BCHER-KVA.example",
       "https://b\xc3\xbc"
       "cher.example/"},
      {"xn--bcher-kva.example",
       "https://B\xc3\x9c"
       "CHER.Example/x"},
      {"b\xc3\xbc"
       "cher\xe3\x80\x82"
       "example",
       "https://xn--bcher-kva.example/"},                     // U+3002
      {"fa\xc3\x9f.example", "https://fa\xc3\x9f.example/"},  // ß kept, not "ss"
      {"\xd0\x9f\xd0\xa0\xd0\x98\xd0\x9c\xd0\x95\xd0\xa0.\xd1\x80\xd1\x84",
       "https://\xd0\xbf\xd1\x80\xd0\xb8\xd0\xbc\xd0\xb5\xd1\x80.\xd1\x80\xd1\x84/"},
  };
  for (const auto& c : cases) {
    const auto host = web_link_host(c.link);
    ASSERT_TRUE(host) << c.link;
    ASSERT_TRUE(host->name.starts_with("xn--")) << host->name;
    const std::string text = testing::script_key_list({c.listed});
    EXPECT_EQ(text, testing::sha256sum_key(host->name) + "\n") << c.listed;
    const auto list = HostKeyList::from_text(text);
    ASSERT_TRUE(list) << text;
    const auto verdict = check_external_link(c.link, *list);
    EXPECT_EQ(verdict ? "allowed" : reason_word(verdict.error()), "blocklist") << c.listed;
  }
  // A name the check reads as no host at all could never be looked up.
  EXPECT_EQ(testing::script_key_list({"xn--zz.example"}), "script failed");
  EXPECT_FALSE(web_link_host("https://xn--zz.example/"));
}

TEST(HttpLinkHost, TheAuthorityBetweenUserPartAndPort) {
  const struct {
    std::string target;
    std::optional<std::string> host;
  } cases[] = {
      {"https://example.org", "example.org"},
      {"HTTPS://EXAMPLE.ORG/Path", "example.org"},
      {"https://user:pw@Host.example:8443/x", "host.example"},
      {"https://a@b@c.example/", "c.example"},
      {"https://[::1]:80/", "[::1]"},
      {"https://blocked.example\\@ok.org", "blocked.example"},
      {"https://ok.org?q@x.example", "ok.org"},
      {"https://ok.org#@x.example", "ok.org"},
      {"https://%42l%6Fcked.example", "blocked.example"},
      {"https://50%zz.example", std::nullopt},
      {"https://a%2", std::nullopt},
      {"https://b\xc3\x9c"
       "CHER.example",
       "xn--bcher-kva.example"},
      {"http://", std::nullopt},
      {"https://@/", std::nullopt},
      {"https://:8080/", std::nullopt},
      {"https://u@:1", std::nullopt},
      {"mailto:a@b.example", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(http_link_host(c.target), c.host) << c.target;
}

TEST(LinkSchemeLabel, TheTextBeforeTheFirstColonOrUnc) {
  const struct {
    std::string href;
    std::string label;
  } cases[] = {
      {"  https://x  ", "https"},
      {"JavaScript:alert(1)", "javascript"},
      {"\\\\server\\share", "unc"},
      {"\xe3\x80\x80\\\\server\\share\xe3\x80\x80", "unc"},
      {"\\\\", "unc"},
      {"\\x", "\\x"},
      {"", "unknown"},
      {"   ", "unknown"},
      {":x", "unknown"},
      {"Example.ORG", "example.org"},
      {"C:\\Users", "c"},
  };
  for (const auto& c : cases) EXPECT_EQ(link_scheme_label(c.href), c.label) << c.href;
}

TEST(EmitLinkBlocked, AnHrefCannotBreakTheAuditLine) {
  qm::testing::LogCapture capture;
  emit_link_blocked("java\nscript:x", LinkBlockReason::kUnsafeScheme);
  emit_link_blocked("my link", LinkBlockReason::kNotOpenable);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(qm::testing::audit_event(lines[0]),
            "link_blocked scheme=\"java\\nscript\" reason=unsafe_scheme");
  EXPECT_EQ(qm::testing::audit_event(lines[1]),
            "link_blocked scheme=\"my link\" reason=not_openable");
}

TEST(OpenerUri, ASharePathBecomesAnSmbUri) {
  const struct {
    std::string target;
    std::string uri;
  } cases[] = {
      {"\\\\server\\share\\rest", "smb://server/share/rest"},
      {"\\\\server\\share\\notes.txt", "smb://server/share/notes.txt"},
      {"\\\\srv/share\\a/b", "smb://srv/share/a/b"},
      {"\\\\srv\\share\\my notes (1).txt", "smb://srv/share/my%20notes%20%281%29.txt"},
      {"\\\\srv\\share\\100%\\a?b#c", "smb://srv/share/100%25/a%3Fb%23c"},
      {"\\\\srv\\share\\caf\xc3\xa9~_-.x", "smb://srv/share/caf%C3%A9~_-.x"},
      {"\\\\user@srv:445\\share", "smb://user%40srv%3A445/share"},
      {"https://example.org/a\\b c", "https://example.org/a\\b c"},
      {"mailto:someone", "mailto:someone"},
      {"file:///C:/x/a.pdf", "file:///C:/x/a.pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(opener_uri(c.target), c.uri) << c.target;
}

}  // namespace
}  // namespace qm::link_open
