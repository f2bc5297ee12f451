/**
 * What opens a link: the handlers a screen attaches to its elements, each
 * calling `openCheckedLink` (or, for a notebook link, the screen's own way
 * to follow it) and nothing else.
 *
 * - Rich text: a press with the link modifier (Ctrl; Cmd on Apple
 *   keyboards) on text that carries a link (`attachRichTextLinks`).
 * - Pictures: a press with the modifier on a link hotspot, or Enter or Space
 *   on a focused one (`attachHotspotLink`).
 * - Tables: a press with the modifier on a cell whose text is a link, or
 *   the modifier with Enter on such a cell; a data table's header row
 *   opens nothing (`attachTableLinks`).
 * - The link dialog's Apply (`applyLinkDialog`).
 *
 * A plain press does nothing here: it is the editor's (placing the caret,
 * selecting a cell). A key acts once per press: the keydowns a held key
 * repeats open nothing more. Each attach function returns the function
 * that detaches what it attached.
 */
import { pageNotices, type Notices } from "../notices/notices.svelte";
import { cellLinkHref, LINK_NOT_ADDED_SIZE_LIMIT_MESSAGE, linkDialogOutcome } from "./editor-links";
import { openCheckedLink } from "./link-open";

/** Opens a checked link; the page's `openCheckedLink` unless a test gives another. */
export type LinkOpener = (href: string) => Promise<void>;

const APPLE_PLATFORM = /Mac|iPhone|iPad|iPod/;

/** Whether the keyboard is an Apple one, whose link modifier is Cmd. */
export function onApplePlatform(): boolean {
  const nav = globalThis.navigator;
  return nav !== undefined && APPLE_PLATFORM.test(nav.platform || nav.userAgent);
}

/** Whether the event carries the link modifier: Ctrl, or Cmd on Apple keyboards. */
export function hasLinkModifier(event: MouseEvent | KeyboardEvent, apple = onApplePlatform()): boolean {
  return apple ? event.metaKey : event.ctrlKey;
}

/** A link to a place in the application ("/…" or "#…"), followed inside it. */
export function isNotebookLink(href: string): boolean {
  return href.startsWith("/") || href.startsWith("#");
}

function elementOf(target: EventTarget | null): Element | null {
  return target instanceof Element ? target : null;
}

function listen<K extends keyof HTMLElementEventMap>(
  element: HTMLElement,
  type: K,
  handler: (event: HTMLElementEventMap[K]) => void,
): () => void {
  element.addEventListener(type, handler);
  return () => element.removeEventListener(type, handler);
}

function both(...detach: Array<() => void>): () => void {
  return () => detach.forEach((d) => d());
}

export interface RichTextLinkOptions {
  open?: LinkOpener;
  /** Follows a notebook link inside the application; without it such a press does nothing. */
  followNotebookLink?: (href: string) => void;
}

/** Rich text: a modifier press on an `a[href]` inside `root`. */
export function attachRichTextLinks(root: HTMLElement, options: RichTextLinkOptions = {}): () => void {
  const open = options.open ?? openCheckedLink;
  return listen(root, "click", (event) => {
    if (!hasLinkModifier(event)) return;
    const anchor = elementOf(event.target)?.closest("a[href]");
    if (!anchor || !root.contains(anchor)) return;
    const href = anchor.getAttribute("href") ?? "";
    event.preventDefault();
    if (isNotebookLink(href)) {
      options.followNotebookLink?.(href);
      return;
    }
    void open(href);
  });
}

/** A picture's link hotspot: a modifier press, or Enter or Space while it has the focus. */
export function attachHotspotLink(hotspot: HTMLElement, href: string, open: LinkOpener = openCheckedLink): () => void {
  return both(
    listen(hotspot, "click", (event) => {
      if (!hasLinkModifier(event)) return;
      event.preventDefault();
      void open(href);
    }),
    listen(hotspot, "keydown", (event) => {
      if (event.key !== "Enter" && event.key !== " ") return;
      event.preventDefault();
      if (!event.repeat) void open(href);
    }),
  );
}

export interface TableLinkOptions {
  open?: LinkOpener;
  /** A data table: its header row opens nothing (`inHeaderRow`). */
  dataTable?: boolean;
}

/**
 * Whether `cell` lies in the header row of `table`: a row of its `thead`,
 * or, in a table without one, its first row when that row holds `th` cells
 * only. A `th` elsewhere (a row's own header in the body) is a cell like
 * any other.
 */
export function inHeaderRow(cell: Element, table: Element): boolean {
  if (cell.closest("thead")) return true;
  const row = cell.closest("tr");
  const grid = row?.closest("table");
  if (!row || !grid || !table.contains(grid) || grid.tHead) return false;
  const first = grid.rows[0];
  return first === row && [...row.cells].every((c) => c.tagName === "TH");
}

/** Tables: a modifier press, or the modifier with Enter, on a cell whose text is a link. */
export function attachTableLinks(table: HTMLElement, options: TableLinkOptions = {}): () => void {
  const open = options.open ?? openCheckedLink;
  const linkOf = (target: EventTarget | null): string | null => {
    const cell = elementOf(target)?.closest("td, th");
    if (!cell || !table.contains(cell)) return null;
    if (options.dataTable && inHeaderRow(cell, table)) return null;
    return cellLinkHref(cell.textContent ?? "");
  };
  const openFrom = (event: MouseEvent | KeyboardEvent, act = true) => {
    const href = linkOf(event.target);
    if (href === null) return;
    event.preventDefault();
    if (act) void open(href);
  };
  return both(
    listen(table, "click", (event) => {
      if (hasLinkModifier(event)) openFrom(event);
    }),
    listen(table, "keydown", (event) => {
      if (event.key === "Enter" && hasLinkModifier(event)) openFrom(event, !event.repeat);
    }),
  );
}

/** What the link dialog's Apply does to the document. */
export interface LinkDialogActions {
  /** Removes the selection's link. */
  remove(): void;
  /**
   * Puts `href` on the selected text, or inserts `insertText` as the link's
   * text when nothing is selected; false when that would pass the canvas's
   * size cap, and nothing changed.
   */
  store(href: string, insertText: string | null): boolean;
}

export interface LinkDialog {
  field: HTMLInputElement;
  /** Where the dialog shows why the field was refused. */
  message: HTMLElement;
  hasSelection: boolean;
}

/**
 * Apply in the link dialog: an empty field removes the link; a field that
 * is not a safe link is marked invalid, with the message shown, and the
 * dialog stays open; otherwise the link is stored. True when the dialog
 * may close.
 */
export function applyLinkDialog(dialog: LinkDialog, actions: LinkDialogActions, notices: Notices = pageNotices): boolean {
  const outcome = linkDialogOutcome(dialog.field.value, dialog.hasSelection);
  if (outcome.kind === "reject") {
    dialog.field.setAttribute("aria-invalid", "true");
    dialog.field.setCustomValidity(outcome.message);
    dialog.message.textContent = outcome.message;
    return false;
  }
  dialog.field.removeAttribute("aria-invalid");
  dialog.field.setCustomValidity("");
  dialog.message.textContent = "";
  if (outcome.kind === "remove") {
    actions.remove();
  } else if (!actions.store(outcome.href, outcome.insertText)) {
    notices.error(LINK_NOT_ADDED_SIZE_LIMIT_MESSAGE);
  }
  return true;
}
