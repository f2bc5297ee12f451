/**
 * Short messages to the user, shared by every part of the page: the page
 * mounts one NoticeArea over `pageNotices`, and anything may post to it.
 *
 * Error notices stay until the user dismisses them (a refusal the user did
 * not read in time is not lost); other notices go after a few seconds. The
 * same text posted again replaces the one shown, so it is announced again
 * and the list does not fill with copies. At most MAX_NOTICES are shown; the
 * oldest goes first.
 */

export type NoticeKind = "error" | "info";

export interface Notice {
  readonly id: number;
  readonly kind: NoticeKind;
  readonly text: string;
}

/** Where code posts notices; the page's board, or a stand-in in tests. */
export interface Notices {
  error(text: string): void;
  info(text: string): void;
}

export const MAX_NOTICES = 4;
export const INFO_LIFETIME_MS = 6000;

export class NoticeBoard implements Notices {
  /** The notices shown, oldest first. */
  items: Notice[] = $state([]);
  #nextId = 1;

  error(text: string): void {
    this.#post("error", text);
  }

  info(text: string): void {
    const id = this.#post("info", text);
    setTimeout(() => this.dismiss(id), INFO_LIFETIME_MS);
  }

  dismiss(id: number): void {
    this.items = this.items.filter((notice) => notice.id !== id);
  }

  #post(kind: NoticeKind, text: string): number {
    const id = this.#nextId++;
    const others = this.items.filter((notice) => notice.text !== text);
    this.items = [...others, { id, kind, text }].slice(-MAX_NOTICES);
    return id;
  }
}

/** The page's notices, shown by the NoticeArea that App mounts. */
export const pageNotices = new NoticeBoard();
