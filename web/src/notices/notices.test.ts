import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { render } from "svelte/server";
import NoticeArea from "./NoticeArea.svelte";
import { INFO_LIFETIME_MS, MAX_NOTICES, NoticeBoard } from "./notices.svelte";

const texts = (board: NoticeBoard) => board.items.map((n) => `${n.kind}:${n.text}`);

describe("the notice board", () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });

  afterEach(() => {
    vi.useRealTimers();
  });

  it("keeps an error until it is dismissed and lets other notices go on their own", () => {
    const board = new NoticeBoard();
    board.error("Could not open this link.");
    board.info("Saved.");
    vi.advanceTimersByTime(INFO_LIFETIME_MS);
    expect(texts(board)).toEqual(["error:Could not open this link."]);
    board.dismiss(board.items[0]!.id);
    expect(board.items).toEqual([]);
  });

  it("shows a text posted again once, as the newest", () => {
    const board = new NoticeBoard();
    board.error("A");
    board.error("B");
    const firstId = board.items[0]!.id;
    board.error("A");
    expect(texts(board)).toEqual(["error:B", "error:A"]);
    expect(board.items[1]!.id).not.toBe(firstId);
  });

  it("drops the oldest beyond its limit", () => {
    const board = new NoticeBoard();
    for (let i = 0; i <= MAX_NOTICES; i++) board.error(`E${i}`);
    expect(texts(board)).toEqual(Array.from({ length: MAX_NOTICES }, (_, i) => `error:E${i + 1}`));
  });

  it("keeps a newer notice when an older one's time runs out", () => {
    const board = new NoticeBoard();
    board.info("one");
    vi.advanceTimersByTime(INFO_LIFETIME_MS / 2);
    board.info("two");
    vi.advanceTimersByTime(INFO_LIFETIME_MS / 2);
    expect(texts(board)).toEqual(["info:two"]);
  });
});

describe("the notice area", () => {
  // Each region of the rendered markup, by its role, with what follows it up
  // to the next region.
  function regions(board: NoticeBoard): Record<string, string> {
    const { body } = render(NoticeArea, { props: { board } });
    const [, ...parts] = body.split(/role="(alert|status)"/);
    const found: Record<string, string> = {};
    for (let i = 0; i + 1 < parts.length; i += 2) found[parts[i]!] = parts[i + 1]!;
    return found;
  }

  it("puts errors in the assertive alert region and other notices in the status region", () => {
    const board = new NoticeBoard();
    board.error("This link is on the known-bad list and was blocked.");
    board.info("Link copied.");
    const shown = regions(board);
    expect(shown.alert).toContain("This link is on the known-bad list and was blocked.");
    expect(shown.alert).not.toContain("Link copied.");
    expect(shown.status).toContain("Link copied.");
    expect(shown.status).not.toContain("known-bad");
  });

  it("keeps both regions in the page when nothing is shown", () => {
    const shown = regions(new NoticeBoard());
    expect(Object.keys(shown).sort()).toEqual(["alert", "status"]);
  });
});
