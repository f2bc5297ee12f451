/**
 * Where the editors (rich text, pictures, tables) detect and store links, as
 * pure functions over text: the editor hands in its text and positions and
 * applies the answer. Every href comes from `safeLinkHref`, directly or
 * through `autolinkHref`.
 *
 * - Typing: after a typed space or an Enter, the run before the cursor
 *   becomes a link when it looks like one (`linkTypedRun`).
 * - Pasting: plain text that is one link is pasted as that link (`pastedLink`).
 * - Table cells: a cell whose text is a link opens it (`cellLinkHref`).
 * - The link dialog: Apply removes, refuses or stores (`linkDialogOutcome`).
 */
import { autolinkHref, safeLinkHref, withoutTrailingPunctuation } from "./link-href";

/** Shown in the link dialog, its field marked invalid, for input `safeLinkHref` refuses. */
export const LINK_REJECTED_MESSAGE = "That link was rejected \u2014 it is not a safe URL.";
/** Shown by the rich-text editor when inserting a link's text would pass the canvas's size cap. */
export const LINK_NOT_ADDED_SIZE_LIMIT_MESSAGE = "Link not added \u2014 this canvas is at its size limit.";

/** A range of a paragraph's text (UTF-16 offsets, `to` excluded) to mark as a link. */
export interface LinkRange {
  from: number;
  to: number;
  href: string;
}

/** What was typed that may end a link: a space (already inserted before the cursor) or Enter. */
export type LinkTrigger = "space" | "enter";

const WHITE_SPACE = /\s/;

/**
 * The link made by typing: the run of non-white-space characters that ends
 * where the typing ended (before the space just inserted, or at the cursor
 * for Enter) in `paragraph`, without its trailing punctuation, when
 * `autolinkHref` gives it an href and `hasLink(from, to)` says that range
 * carries no link yet. Null otherwise, and for a space trigger when no space
 * stands before the cursor.
 */
export function linkTypedRun(
  paragraph: string,
  cursor: number,
  trigger: LinkTrigger,
  hasLink: (from: number, to: number) => boolean,
): LinkRange | null {
  let end = cursor;
  if (trigger === "space") {
    if (cursor < 1 || !WHITE_SPACE.test(paragraph[cursor - 1] ?? "")) return null;
    end = cursor - 1;
  }
  let start = end;
  while (start > 0 && !WHITE_SPACE.test(paragraph[start - 1]!)) start--;
  const run = paragraph.slice(start, end);
  const href = autolinkHref(run);
  if (href === null) return null;
  const to = start + withoutTrailingPunctuation(run).length;
  return hasLink(start, to) ? null : { from: start, to, href };
}

/** What the clipboard offers, as the editor reads it. */
export interface ClipboardText {
  /** The HTML flavour; null or empty when there is none. */
  html?: string | null;
  text: string;
}

/**
 * A paste that is one link: when the clipboard holds no HTML and its plain
 * text, trimmed, looks like a link, the selection is replaced by that text
 * marked with the href. Null means an ordinary paste.
 */
export function pastedLink(clipboard: ClipboardText): { text: string; href: string } | null {
  if (clipboard.html) return null;
  const text = clipboard.text.trim();
  const href = autolinkHref(text);
  return href === null ? null : { text, href };
}

/** The href of a table cell whose text, trimmed, is a link; null for any other cell. */
export function cellLinkHref(cellText: string): string | null {
  return autolinkHref(cellText.trim());
}

/**
 * What Apply in the link dialog does:
 * - "remove": the field is empty: the selection's link goes;
 * - "reject": the input is not a safe link (white space alone included): the
 *   dialog stays open, the field is marked invalid and `message` is shown;
 * - "store": `href` goes on the selected text; with no text selected,
 *   `insertText` (the href itself) is inserted as the link's text, unless
 *   that passes the canvas's size cap (LINK_NOT_ADDED_SIZE_LIMIT_MESSAGE).
 */
export type LinkDialogOutcome =
  | { kind: "remove" }
  | { kind: "reject"; message: string }
  | { kind: "store"; href: string; insertText: string | null };

export function linkDialogOutcome(input: string, hasSelection: boolean): LinkDialogOutcome {
  if (input === "") return { kind: "remove" };
  const href = safeLinkHref(input);
  if (href === null) return { kind: "reject", message: LINK_REJECTED_MESSAGE };
  return { kind: "store", href, insertText: hasSelection ? null : href };
}
