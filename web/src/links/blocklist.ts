/**
 * The host blocklist, the page's copy: whether a web host or one of its
 * parent domains is a known-bad host.
 *
 * The list is the program's own file api-host/link_open/blocklist/hosts.sha256,
 * taken into the page's script unchanged as one text constant (the back end
 * embeds the same file). It holds keys, not names: one key a line, each the
 * first 12 hexadecimal digits of the SHA-256 of a blocked host name, sorted,
 * every line 13 characters with its line feed. It is searched in place, key n
 * at character 13 × n; nothing is parsed or indexed when the page loads.
 * The build checks the file's form (qm_blocklist_embed) and so do the tests
 * here.
 *
 * The lookup is the back end's, except that every letter is lower-cased, not
 * only ASCII ones. A test over an empty list warns once on the console and
 * blocks nothing, so a list that failed to load shows up without breaking
 * links.
 */
import { sha256 } from "@noble/hashes/sha2";
import { bytesToHex, utf8ToBytes } from "@noble/hashes/utils";
import shippedKeyText from "../../../api-host/link_open/blocklist/hosts.sha256?raw";

/** Whether a host (as the URL parser gives it) is blocked. */
export type BlocklistTest = (host: string) => boolean;

export const KEY_DIGITS = 12;
const KEY_LINE_LENGTH = KEY_DIGITS + 1;

export const EMPTY_LIST_WARNING =
  "blocklist: hosts.sha256 is empty \u2014 the known-bad-link blocklist is DISABLED (asset failed to load).";

/** The shipped list, character for character the checked-in file. */
export const SHIPPED_KEY_TEXT: string = shippedKeyText;

/** The first 12 hexadecimal digits of the SHA-256 of `name`'s UTF-8 bytes, taken as given. */
function keyOfName(name: string): string {
  return bytesToHex(sha256(utf8ToBytes(name)).subarray(0, KEY_DIGITS / 2));
}

/** The labels of a host as the lookup reads it: lower case, one trailing dot dropped, no empty labels. */
function labelsOf(host: string): string[] {
  let name = host.toLowerCase();
  if (name.endsWith(".")) name = name.slice(0, -1);
  return name.split(".").filter((label) => label !== "");
}

/**
 * A host's key: the key of its name in lower case (every letter), without a
 * trailing dot or empty labels. This is the key a list holds for a blocked
 * host written in lower case.
 */
export function hostKey(host: string): string {
  return keyOfName(labelsOf(host).join("."));
}

/**
 * The names looked up for a host, longest first: the host, then each parent
 * domain of two labels or more. A host of one label has none.
 */
export function lookupCandidates(host: string): string[] {
  const name = labelsOf(host).join(".");
  const candidates: string[] = [];
  for (let start = 0, dot = name.indexOf("."); dot >= 0; dot = name.indexOf(".", start)) {
    candidates.push(name.slice(start));
    start = dot + 1;
  }
  return candidates;
}

/** Binary search for `key` in a key list, comparing in place. */
export function keyListContains(keyText: string, key: string): boolean {
  let low = 0;
  let high = Math.floor(keyText.length / KEY_LINE_LENGTH);
  while (low < high) {
    const middle = Math.floor((low + high) / 2);
    const start = middle * KEY_LINE_LENGTH;
    const entry = keyText.slice(start, start + KEY_DIGITS);
    if (entry === key) return true;
    if (entry < key) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return false;
}

/**
 * The blocklist test over `keyText`. Over an empty text it writes
 * EMPTY_LIST_WARNING with `warn` on its first use only and blocks nothing.
 */
export function createBlocklistTest(
  keyText: string,
  warn: (message: string) => void = (message) => console.warn(message),
): BlocklistTest {
  if (keyText === "") {
    let warned = false;
    return () => {
      if (!warned) warn(EMPTY_LIST_WARNING);
      warned = true;
      return false;
    };
  }
  return (host) => lookupCandidates(host).some((name) => keyListContains(keyText, keyOfName(name)));
}

/** The page's blocklist test, over the shipped list. */
export const isShippedBlocklisted: BlocklistTest = createBlocklistTest(SHIPPED_KEY_TEXT);
