/**
 * The link check's two case tables, kept in the page so that the same
 * answers can be asked of any engine that runs it: the tests under Node, and
 * the real page inside WebKitGTK, whose URL parser and IDNA tables are its
 * own. `runLinkCaseTables` runs both and returns the answers as JSON.
 *
 * - SELF_TEST_CASES: what `safeLinkHref` makes of a text, and the word of
 *   its debug line when it refuses.
 * - OPEN_CHECK_CASES: what `checkLinkOpen` answers, over the shipped
 *   blocklist or over a small fixture list (FIXTURE_KEY_TEXT).
 */
import { createBlocklistTest, isShippedBlocklisted, type BlocklistTest } from "./blocklist";
import { judgeLinkHref, type HrefRefusalWord } from "./link-href";
import { checkLinkOpen, type LinkOpenVerdict, type LinkRefusal } from "./link-open";

export interface HrefCase {
  readonly input: string;
  /** The href `safeLinkHref` returns; null when it returns nothing. */
  readonly expected: string | null;
  /** The word of its "editor.link_blocked" line; absent when it writes none. */
  readonly word?: HrefRefusalWord;
}

export const SELF_TEST_CASES: readonly HrefCase[] = [
  { input: "https://example.com", expected: "https://example.com" },
  { input: "http://example.com", expected: "http://example.com" },
  { input: "mailto:someone@example.com", expected: "mailto:someone@example.com" },
  { input: "file:///Users/foo/bar.pdf", expected: "file:///Users/foo/bar.pdf" },
  { input: "file:///C:/Users/foo/bar.pdf", expected: "file:///C:/Users/foo/bar.pdf" },
  { input: "\\\\server\\share\\file.txt", expected: "\\\\server\\share\\file.txt" },
  { input: "\\\\server\\bad", expected: "\\\\server\\bad" },
  { input: "/relative/path", expected: "/relative/path" },
  { input: "#fragment", expected: "#fragment" },
  { input: "example.com/foo", expected: "https://example.com/foo" },
  { input: "example.com", expected: "https://example.com" },
  { input: "  javascript:alert(1)", expected: null, word: "unsafe_scheme" },
  { input: "java\nscript:alert(1)", expected: null, word: "unsafe_scheme" },
  { input: "JaVaScRiPt:alert(1)", expected: null, word: "unsafe_scheme" },
  { input: "data:text/html,<script>", expected: null, word: "unsafe_scheme" },
  { input: "vbscript:msgbox(1)", expected: null, word: "unsafe_scheme" },
  { input: "blob:https://evil", expected: null, word: "unsafe_scheme" },
  { input: "file://", expected: null, word: "file_url_empty_path" },
  { input: "file:/Users/foo", expected: null, word: "file_url_malformed" },
  { input: "\\\\", expected: null, word: "unc_empty_or_incomplete" },
  { input: "\\\\onlyserver", expected: null, word: "unc_empty_or_incomplete" },
  { input: "file:///Users/foo/\nbar.pdf", expected: null, word: "control_char" },
  { input: "\\\\server\\sha\bre\\file.txt", expected: null, word: "control_char" },
  { input: "Just a sentence.", expected: null, word: "whitespace_in_url" },
  { input: ".justleadingdot", expected: null, word: "bad_first_char" },
  { input: "", expected: null },
  { input: "   ", expected: null },
  { input: "ftp://example.com", expected: null, word: "unknown_scheme" },
  { input: "gopher://example.com", expected: null, word: "unknown_scheme" },
];

/** The fixture list's hosts; FIXTURE_KEY_TEXT is their key list, as scripts/blocklist.py writes it. */
export const FIXTURE_BLOCKED_HOSTS: readonly string[] = ["blocked.example", "listed.test"];
export const FIXTURE_KEY_TEXT = "1f30273176bf\nef82148feca7\n";

export interface OpenCase {
  readonly name: string;
  /** What the editor hands over: usually text, once not. */
  readonly value: string | number;
  readonly expected: LinkOpenVerdict;
  /** The blocklist the case is checked against. */
  readonly list: "shipped" | "fixture";
}

function allowed(name: string, value: string, href: string = value): OpenCase {
  return { name, value, expected: { ok: true, href }, list: "shipped" };
}

function refused(name: string, value: string | number, reason: LinkRefusal): OpenCase {
  return { name, value, expected: { ok: false, reason }, list: "shipped" };
}

function onFixture(openCase: OpenCase): OpenCase {
  return { ...openCase, list: "fixture" };
}

export const OPEN_CHECK_CASES: readonly OpenCase[] = [
  allowed("a web page", "https://example.com/a?b=1#c"),
  allowed("an address in capitals, handed over as written", "HTTPS://Example.COM/Doc"),
  allowed("a bare domain", "example.com/foo", "https://example.com/foo"),
  allowed("a mail address", "mailto:someone@example.com"),
  allowed("a document file", "file:///Users/foo/report.pdf"),
  allowed("a share path", "\\\\server\\share\\notes.txt"),
  allowed("a file named only by its extension", "file:///Users/foo/.dmg"),
  allowed("a host of five labels", "https://a.b.c.example.com/"),
  refused("a value that is not text", 42, "unsafe_scheme"),
  refused("a leading '-'", "  -https://example.com", "unsafe_scheme"),
  refused("a script", "javascript:alert(1)", "unsafe_scheme"),
  refused("an unknown scheme", "ftp://example.com", "unsafe_scheme"),
  refused("a path in the application", "/relative/path", "not_openable"),
  refused("a place on the page", "#fragment", "not_openable"),
  refused("a disk image", "file:///Users/foo/setup.dmg", "exec_extension"),
  refused("a program in capitals behind a query", "file:///C:/x/SETUP.EXE?x=1", "exec_extension"),
  refused("a program on a share", "\\\\server\\share\\run.bat", "exec_extension"),
  refused("a URL the parser refuses", "https://exa mple.com/", "suspicious_host"),
  refused("a web scheme with no host", "http://", "suspicious_host"),
  onFixture(refused("a user name before a listed host", "https://user@blocked.example/", "userinfo")),
  refused("a user name and password", "https://user:secret@example.com/", "userinfo"),
  refused("an IDNA label", "https://xn--80ak6aa92e.com/", "homograph"),
  refused("Latin and Cyrillic in one label", "https://p\u0430ypal.com/", "homograph"),
  refused("a fullwidth letter IDNA maps to ASCII", "https://\uff45xample.com/", "homograph"),
  refused("a mixed label after extra slashes", "https:///\uff45xample.com/", "homograph"),
  refused("a host of six labels", "https://a.b.c.d.example.com/", "suspicious_host"),
  refused("a host ending in zip", "https://invoice.zip/", "suspicious_host"),
  refused("a host ending in mov", "https://clip.MOV/", "suspicious_host"),
  onFixture(refused("a listed host", "https://blocked.example/page", "blocklist")),
  onFixture(refused("a parent domain listed", "https://docs.blocked.example/", "blocklist")),
  onFixture(allowed("a listed name inside a longer host", "https://blocked.example.test/")),
  refused("a host on the shipped list", "https://111101111.ru/", "blocklist"),
  refused("an address on the shipped list", "http://1.1.104.12/x", "blocklist"),
  refused("that address in hexadecimal", "http://0x1.0x1.0x68.0xc/", "blocklist"),
  refused("that address in one number", "http://16869388/", "blocklist"),
  refused("that address with ideographic full stops", "http://1\u30021\u3002104\u300212/", "blocklist"),
  refused("that address behind a backslash", "http://\\1.1.104.12/", "blocklist"),
  refused("that address mapped into IPv6", "http://[::ffff:1.1.104.12]/", "blocklist"),
  refused("a desktop launcher", "file:///home/me/Start.desktop", "exec_extension"),
  refused("a portable application", "file:///home/me/Tool.AppImage", "exec_extension"),
  allowed("a mail link without its attach field", "mailto:a@example.org?attach=/etc/passwd&subject=Hi",
    "mailto:a@example.org?subject=Hi"),
];

/** `safeLinkHref`'s answer: the href, and the word of its debug line. */
export interface HrefAnswer {
  href: string | null;
  word: HrefRefusalWord | null;
}

/** Each case with its expected and its actual answer. */
export interface CaseTableResults {
  safeLinkHref: { input: string; expected: HrefAnswer; actual: HrefAnswer }[];
  checkLinkOpen: { name: string; expected: LinkOpenVerdict; actual: LinkOpenVerdict }[];
}

function hrefAnswer(input: string): HrefAnswer {
  const verdict = judgeLinkHref(input);
  return {
    href: verdict.kind === "href" ? verdict.href : null,
    word: verdict.kind === "refused" ? verdict.word : null,
  };
}

export function linkCaseTableResults(): CaseTableResults {
  const lists: Record<OpenCase["list"], BlocklistTest> = {
    shipped: isShippedBlocklisted,
    fixture: createBlocklistTest(FIXTURE_KEY_TEXT),
  };
  return {
    safeLinkHref: SELF_TEST_CASES.map(({ input, expected, word }) => ({
      input,
      expected: { href: expected, word: word ?? null },
      actual: hrefAnswer(input),
    })),
    checkLinkOpen: OPEN_CHECK_CASES.map(({ name, value, expected, list }) => ({
      name,
      expected,
      actual: checkLinkOpen(value, lists[list]),
    })),
  };
}

/** Both tables' answers in this engine, as JSON text, to compare with another engine's. */
export function runLinkCaseTables(): string {
  return JSON.stringify(linkCaseTableResults());
}
