/**
 * The page's one normaliser of links, and its test for text that looks like
 * a link.
 *
 * `safeLinkHref` turns what a user gave (typed, pasted, entered in the link
 * dialog) into the href the page stores, or refuses it: web and mail
 * addresses and `file://` URLs pass unchanged, a share path (two
 * backslashes, a server, a backslash) passes unchanged, links to places in
 * the application ("/x", "#y") pass unchanged, a bare domain such as
 * "example.com/a" gets "https://" in front; anything else, and every text
 * holding a control character, is refused. A refusal writes the debug line
 * "editor.link_blocked" with a reason word (and the scheme, for a scheme
 * refused).
 *
 * `autolinkHref` says whether a run of text (typed, pasted, in a table cell)
 * is a link the page should mark, and gives its href.
 *
 * These are pure checks over text: no URL parser, no network, no state.
 * Opening a link takes the further checks of `checkLinkOpen`.
 */
import { debugLine } from "../debug";

/** Why `safeLinkHref` refused a text: the word of its debug line. */
export type HrefRefusalWord =
  | "control_char"
  | "unc_empty_or_incomplete"
  | "unsafe_scheme"
  | "file_url_empty_path"
  | "file_url_malformed"
  | "unknown_scheme"
  | "whitespace_in_url"
  | "no_dot"
  | "bad_first_char"
  | "bogus_bare_domain";

/**
 * What `safeLinkHref` makes of a value: the href, a refusal with its word
 * (and the scheme for "unsafe_scheme" and "unknown_scheme"), or nothing at
 * all for a value that is not text or holds nothing but white space.
 */
export type HrefVerdict =
  | { kind: "href"; href: string }
  | { kind: "refused"; word: HrefRefusalWord; scheme?: string }
  | { kind: "empty" };

/** Schemes never stored, whatever follows them. */
const REFUSED_SCHEMES: ReadonlySet<string> = new Set(["javascript", "data", "vbscript", "blob"]);
/** Schemes stored unchanged ("file" has a rule of its own). */
const PASSED_SCHEMES: ReadonlySet<string> = new Set(["http", "https", "mailto"]);

/** Characters that end a sentence around a link rather than belong to it. */
const TRAILING_PUNCTUATION: ReadonlySet<string> = new Set([...".,;:!?)]}>\"'\u00bb\u2026"]);

const CONTROL_CHAR = /[\u0000-\u001f\u007f-\u009f]/;
const WHITE_SPACE = /\s/;
const WHITE_SPACE_ALL = /\s/g;
const ASCII_ALNUM_FIRST = /^[A-Za-z0-9]/;
const BARE_HOST = /^[A-Za-z0-9][A-Za-z0-9.-]*$/;
const LINK_SCHEME_PREFIX = /^(?:https?|mailto):/i;
const WWW_PREFIX = /^www\.[A-Za-z0-9-]/i;
const ASCII_LETTERS = /^[A-Za-z]{2,}$/;

function href(value: string): HrefVerdict {
  return { kind: "href", href: value };
}

function refused(word: HrefRefusalWord, scheme?: string): HrefVerdict {
  return scheme === undefined ? { kind: "refused", word } : { kind: "refused", word, scheme };
}

/** The text up to the first '/', '?' or '#': where a bare address names its host. */
function hostPart(text: string): string {
  const end = text.search(/[/?#]/);
  return end < 0 ? text : text.slice(0, end);
}

/** A scheme split by a line break ("java\nscript:") is joined before it is read. */
function withSchemeJoined(text: string): string {
  const colon = text.indexOf(":");
  if (colon < 0) return text;
  return text.slice(0, colon).replace(WHITE_SPACE_ALL, "") + text.slice(colon);
}

/** A share path needs a server name of one character or more and a backslash after it. */
function shareVerdict(text: string): HrefVerdict {
  return text.indexOf("\\", 2) > 2 ? href(text) : refused("unc_empty_or_incomplete");
}

/** "file:" is kept only with "//" and at least one character after it. */
function fileVerdict(text: string, afterColon: string): HrefVerdict {
  if (!afterColon.startsWith("//")) return refused("file_url_malformed");
  return afterColon.length > 2 ? href(text) : refused("file_url_empty_path");
}

function schemeVerdict(text: string, colon: number): HrefVerdict {
  const scheme = text.slice(0, colon).toLowerCase();
  if (REFUSED_SCHEMES.has(scheme)) return refused("unsafe_scheme", scheme);
  if (scheme === "file") return fileVerdict(text, text.slice(colon + 1));
  if (PASSED_SCHEMES.has(scheme)) return href(text);
  return refused("unknown_scheme", scheme);
}

/** A bare address is a web address: its host part is ASCII letters, digits, '.' and '-'. */
function bareAddressVerdict(text: string): HrefVerdict {
  if (WHITE_SPACE.test(text)) return refused("whitespace_in_url");
  if (!text.includes(".")) return refused("no_dot");
  if (!ASCII_ALNUM_FIRST.test(text)) return refused("bad_first_char");
  const host = hostPart(text);
  if (!BARE_HOST.test(host) || !host.includes(".")) return refused("bogus_bare_domain");
  return href(`https://${text}`);
}

/** `safeLinkHref`'s decision, without its debug line. */
export function judgeLinkHref(value: unknown): HrefVerdict {
  if (typeof value !== "string") return { kind: "empty" };
  const text = withSchemeJoined(value).trim();
  if (text === "") return { kind: "empty" };
  if (CONTROL_CHAR.test(text)) return refused("control_char");
  if (text.startsWith("\\\\")) return shareVerdict(text);
  const colon = text.indexOf(":");
  if (colon >= 1) return schemeVerdict(text, colon);
  if (text.startsWith("/") || text.startsWith("#")) return href(text);
  return bareAddressVerdict(text);
}

/** The normalised href of `value`, or null when the page must not store it. */
export function safeLinkHref(value: unknown): string | null {
  const verdict = judgeLinkHref(value);
  if (verdict.kind === "href") return verdict.href;
  if (verdict.kind === "refused") {
    const fields: Record<string, string> = { reason: verdict.word };
    if (verdict.scheme !== undefined) fields.scheme = verdict.scheme;
    debugLine("editor.link_blocked", fields);
  }
  return null;
}

/**
 * `text` without the punctuation at its end that closes a sentence or a
 * bracket around a link. Walks back from the end: linear in the punctuation
 * removed, however long the text.
 */
export function withoutTrailingPunctuation(text: string): string {
  let end = text.length;
  while (end > 0 && TRAILING_PUNCTUATION.has(text[end - 1]!)) end--;
  return text.slice(0, end);
}

/**
 * A bare domain: its host part is an ASCII letter or digit, then ASCII
 * letters, digits, '.' and '-', and ends with '.' and two or more ASCII
 * letters. Checked piece by piece rather than by one pattern, whose
 * backtracking is quadratic on long runs of dots.
 */
function isBareDomain(text: string): boolean {
  const host = hostPart(text);
  if (!BARE_HOST.test(host)) return false;
  const lastDot = host.lastIndexOf(".");
  return lastDot >= 1 && ASCII_LETTERS.test(host.slice(lastDot + 1));
}

function looksLikeLink(text: string): boolean {
  if (WHITE_SPACE.test(text)) return false;
  return LINK_SCHEME_PREFIX.test(text) || WWW_PREFIX.test(text) || isBareDomain(text);
}

/**
 * The href of a run of text that looks like a link (a web or mail address,
 * "www." and a name, or a bare domain such as example.com/a), its trailing
 * punctuation left out; null for any other text.
 */
export function autolinkHref(text: string): string | null {
  const core = withoutTrailingPunctuation(text);
  if (core === "" || !looksLikeLink(core)) return null;
  return safeLinkHref(core);
}
