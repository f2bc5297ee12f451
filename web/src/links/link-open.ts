/**
 * The page's check before it asks the back end to open a link, and the one
 * way the page opens links.
 *
 * `checkLinkOpen` answers the href to open or why not, in one of seven
 * reasons; its rules are stricter than the back end's: beyond the scheme,
 * the file type and the blocklist it refuses look-alike host names, user
 * names in front of a host, hosts of many labels or ending in "zip" or "mov",
 * and eight more executable types. It reads a web host as the back end does,
 * with the URL parser (the WHATWG URL standard), and looks up the IPv4
 * address inside an IPv4-mapped IPv6 one too. A mail link is handed over
 * without its `attach` fields, as the back end would open it. It is a plain
 * function of the value and a blocklist test.
 *
 * `openCheckedLink` checks an href, asks the back end (`open_external_link`)
 * to open an allowed one, and tells the user the outcome in a notice. The
 * back end checks every call again with its own policy; whatever it answers
 * other than success, the user reads "Could not open this link.".
 */
import { debugLine } from "../debug";
import { errorMessage, invoke } from "../ipc";
import { pageNotices, type Notices } from "../notices/notices.svelte";
import { isShippedBlocklisted, type BlocklistTest } from "./blocklist";
import { safeLinkHref } from "./link-href";

/** Why the page refuses to open a link. */
export type LinkRefusal =
  | "unsafe_scheme"
  | "not_openable"
  | "exec_extension"
  | "homograph"
  | "userinfo"
  | "suspicious_host"
  | "blocklist";

/** What the user reads for each refusal. */
export const REFUSAL_NOTICES: Readonly<Record<LinkRefusal, string>> = {
  unsafe_scheme: "This link uses an unsafe or unsupported address and was blocked.",
  not_openable: "This link has no openable destination.",
  exec_extension: "This link points to an executable file and was blocked.",
  homograph: "This link's address uses look-alike/international characters and was blocked.",
  userinfo: "This link hides its real destination behind a username and was blocked.",
  suspicious_host: "This link's address looks suspicious and was blocked.",
  blocklist: "This link is on the known-bad list and was blocked.",
};

/** What the user reads when the back end did not open an allowed link, for whatever reason. */
export const OPEN_FAILED_NOTICE = "Could not open this link.";

/** File types that run code when opened: Windows', this Linux desktop's, then macOS'. */
export const EXEC_EXTENSIONS: ReadonlySet<string> = new Set([
  "exe", "bat", "cmd", "com", "scr", "dll", "lnk", "vbs", "vbe", "ps1", "ps2", "msi", "msp",
  "reg", "jar", "pif", "cpl", "gadget", "msc", "hta", "wsh", "wsf", "ws", "scf", "inf",
  "application", "appref-ms",
  "sh", "desktop", "appimage", "flatpakref",
  "app", "command", "scpt", "applescript", "pkg", "dmg", "terminal", "workflow",
]);

/** Last labels that read as file names ("invoice.zip") rather than hosts. */
export const SUSPICIOUS_LAST_LABELS: ReadonlySet<string> = new Set(["zip", "mov"]);
/** More labels than this is a host dressed up to hide its real domain. */
export const MAX_HOST_LABELS = 5;

export type LinkOpenVerdict = { ok: true; href: string } | { ok: false; reason: LinkRefusal };

const OPENABLE_PREFIX = /^(?:https?|mailto|file):/i;
const WEB_PREFIX = /^https?:/i;
const FILE_PREFIX = /^file:/i;
const FILE_URL_START = /^file:\/\//i;
/** "http:" or "https:" and the slashes (either way round) the URL parser skips after it. */
const WEB_SCHEME_AND_SLASHES = /^https?:[/\\]*/i;
const ASCII_LETTER = /[A-Za-z]/;
/** An IPv4-mapped IPv6 address as the URL parser writes it: "[::ffff:" and the 32 bits in hexadecimal. */
const IPV4_MAPPED = /^\[::ffff:([0-9a-f]{1,4}):([0-9a-f]{1,4})\]$/;
const MAILTO_PREFIX = /^mailto:/i;
const ASCII_CHARS = /[\u0000-\u007f]/g;
const LETTER = /\p{L}/u;

function refuse(reason: LinkRefusal): LinkOpenVerdict {
  return { ok: false, reason };
}

function isShare(href: string): boolean {
  return href.startsWith("\\\\");
}

/**
 * The lower-cased extension of the file a "file:" URL or share path names:
 * after the last '.' of the last path component, none when that '.' is the
 * name's first or last character. The query and fragment are not the path.
 */
function fileExtension(href: string): string | null {
  let path = href.replace(FILE_URL_START, "");
  const end = path.search(/[?#]/);
  if (end >= 0) path = path.slice(0, end);
  const name = path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
  const dot = name.lastIndexOf(".");
  if (dot <= 0 || dot === name.length - 1) return null;
  return name.slice(dot + 1).toLowerCase();
}

/**
 * The host as the link writes it: after the scheme and its slashes, up to the
 * first '/', '?' or '#', after the last '@', before the first ':'. The URL
 * parser skips any number of slashes and backslashes after "http:", so this
 * does too: "https:///host" names "host" to the parser as well.
 */
function writtenHost(href: string): string {
  let host = href.replace(WEB_SCHEME_AND_SLASHES, "");
  const end = host.search(/[/?#]/);
  if (end >= 0) host = host.slice(0, end);
  host = host.slice(host.lastIndexOf("@") + 1);
  const colon = host.indexOf(":");
  return colon >= 0 ? host.slice(0, colon) : host;
}

/** A label that mixes ASCII letters with other letters ("pаypal" with a Cyrillic а). */
function mixesScripts(label: string): boolean {
  return ASCII_LETTER.test(label) && LETTER.test(label.replace(ASCII_CHARS, ""));
}

/**
 * A look-alike host: the parser gave a label in IDNA form ("xn--"), or the
 * host as written mixes ASCII and other letters in one label, which catches
 * letters that IDNA maps to ASCII ones (fullwidth "ｅxample" becomes
 * "example").
 */
function isHomograph(parsedHost: string, href: string): boolean {
  if (parsedHost.toLowerCase().split(".").some((label) => label.startsWith("xn--"))) return true;
  return writtenHost(href).split(".").some(mixesScripts);
}

function isSuspiciousHost(parsedHost: string): boolean {
  const labels = parsedHost.split(".").filter((label) => label !== "");
  const last = labels.at(-1)?.toLowerCase() ?? "";
  return labels.length > MAX_HOST_LABELS || SUSPICIOUS_LAST_LABELS.has(last);
}

/**
 * The names the blocklist is asked about for a parsed host name: the name,
 * and for an IPv4-mapped IPv6 address the IPv4 address inside it, which the
 * browser connects to.
 */
export function blocklistNames(hostname: string): string[] {
  const mapped = IPV4_MAPPED.exec(hostname);
  if (mapped === null) return [hostname];
  const bits = (parseInt(mapped[1] ?? "0", 16) << 16) | parseInt(mapped[2] ?? "0", 16);
  const ipv4 = [24, 16, 8, 0].map((shift) => (bits >>> shift) & 0xff).join(".");
  return [hostname, ipv4];
}

function webVerdict(href: string, isBlocklisted: BlocklistTest): LinkOpenVerdict {
  let url: URL;
  try {
    url = new URL(href);
  } catch {
    return refuse("suspicious_host");
  }
  if (url.username !== "" || url.password !== "") return refuse("userinfo");
  if (isHomograph(url.hostname, href)) return refuse("homograph");
  if (isSuspiciousHost(url.hostname)) return refuse("suspicious_host");
  if (blocklistNames(url.hostname).some(isBlocklisted)) return refuse("blocklist");
  return { ok: true, href };
}

/** Whether a field of a mail link's query attaches a file in some mail programs. */
function isAttachField(field: string): boolean {
  const name = field.split("=", 1)[0] ?? "";
  let decoded = name;
  try {
    decoded = decodeURIComponent(name);
  } catch {
    // A broken escape: the name as written.
  }
  return ["attach", "attachment"].includes(decoded.toLowerCase());
}

/** A mail link without its `attach` fields (the fields of the query after the first '?', split at '&'). */
export function withoutAttachFields(href: string): string {
  const query = href.indexOf("?");
  if (query < 0) return href;
  const kept = href.slice(query + 1).split("&").filter((field) => !isAttachField(field));
  return kept.length === 0 ? href.slice(0, query) : `${href.slice(0, query)}?${kept.join("&")}`;
}

/**
 * Whether the page may ask the back end to open `value`: the normalised href
 * to hand over, or the reason to refuse. The checks run in a fixed order and
 * the first that fails decides; a user name is refused before any blocklist
 * lookup.
 */
export function checkLinkOpen(value: unknown, isBlocklisted: BlocklistTest): LinkOpenVerdict {
  if (typeof value !== "string") return refuse("unsafe_scheme");
  if (value.trim().startsWith("-")) return refuse("unsafe_scheme");
  const href = safeLinkHref(value);
  if (href === null) return refuse("unsafe_scheme");
  if (!OPENABLE_PREFIX.test(href) && !isShare(href)) return refuse("not_openable");
  if (FILE_PREFIX.test(href) || isShare(href)) {
    const extension = fileExtension(href);
    if (extension !== null && EXEC_EXTENSIONS.has(extension)) return refuse("exec_extension");
  }
  if (WEB_PREFIX.test(href)) return webVerdict(href, isBlocklisted);
  if (MAILTO_PREFIX.test(href)) return { ok: true, href: withoutAttachFields(href) };
  return { ok: true, href };
}

/**
 * The fields of the debug lines of an opened link: its scheme ("unc" for a
 * share path) and its host, never its path or query.
 */
function linkSummary(href: string): Record<string, string> {
  if (isShare(href)) return { scheme: "unc", host: href.slice(2).split("\\")[0] ?? "" };
  let host = "";
  try {
    host = new URL(href).hostname;
  } catch {
    // No parsed host to show: the scheme alone is enough.
  }
  return { scheme: href.slice(0, href.indexOf(":")).toLowerCase(), host };
}

/** What `openCheckedLink` works with; the page's own unless a test gives others. */
export interface LinkOpenContext {
  /** Calls a back-end command (the page's `invoke` bridge). */
  invoke(name: string, args: object): Promise<unknown>;
  notices: Notices;
  isBlocklisted: BlocklistTest;
}

export const pageLinkOpenContext: LinkOpenContext = {
  invoke,
  notices: pageNotices,
  isBlocklisted: isShippedBlocklisted,
};

/**
 * Checks `href` and opens it through the back end when allowed, telling the
 * user when it was refused or could not be opened. Resolves once the outcome
 * is shown; never rejects, so callers may leave it running.
 */
export async function openCheckedLink(
  href: unknown,
  context: LinkOpenContext = pageLinkOpenContext,
): Promise<void> {
  const verdict = checkLinkOpen(href, context.isBlocklisted);
  if (!verdict.ok) {
    context.notices.error(REFUSAL_NOTICES[verdict.reason]);
    debugLine("editor.link_blocked", { reason: verdict.reason });
    return;
  }
  const summary = linkSummary(verdict.href);
  try {
    await context.invoke("open_external_link", { href: verdict.href });
  } catch (error) {
    // The back end's own refusal words stay in the debug line: the user is
    // told only that the link did not open.
    context.notices.error(OPEN_FAILED_NOTICE);
    debugLine("editor.link_open_failed", { ...summary, error: errorMessage(error) });
    return;
  }
  debugLine("editor.link_open", summary);
}
