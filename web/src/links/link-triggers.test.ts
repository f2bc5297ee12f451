// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { LINK_NOT_ADDED_SIZE_LIMIT_MESSAGE, LINK_REJECTED_MESSAGE } from "./editor-links";
import {
  applyLinkDialog,
  attachHotspotLink,
  attachRichTextLinks,
  attachTableLinks,
  hasLinkModifier,
} from "./link-triggers";

let opened: string[];
const open = (href: string) => {
  opened.push(href);
  return Promise.resolve();
};

beforeEach(() => {
  vi.spyOn(console, "debug").mockImplementation(() => {});
  opened = [];
  document.body.innerHTML = "";
});

afterEach(() => vi.restoreAllMocks());

function html(markup: string): HTMLElement {
  const root = document.createElement("div");
  root.innerHTML = markup;
  document.body.appendChild(root);
  return root;
}

function press(target: Element, init: MouseEventInit = {}): MouseEvent {
  const event = new MouseEvent("click", { bubbles: true, cancelable: true, ...init });
  target.dispatchEvent(event);
  return event;
}

function key(target: Element, k: string, init: KeyboardEventInit = {}): KeyboardEvent {
  const event = new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true, ...init });
  target.dispatchEvent(event);
  return event;
}

describe("the link modifier", () => {
  it.each([
    { apple: false, init: { ctrlKey: true }, modifier: true },
    { apple: false, init: { metaKey: true }, modifier: false },
    { apple: true, init: { metaKey: true }, modifier: true },
    { apple: true, init: { ctrlKey: true }, modifier: false },
    { apple: false, init: { shiftKey: true, altKey: true }, modifier: false },
  ])("apple $apple, $init: $modifier", ({ apple, init, modifier }) => {
    expect(hasLinkModifier(new MouseEvent("click", init), apple)).toBe(modifier);
  });
});

describe("rich text", () => {
  const markup = '<p>See <a href="https://example.org/a"><b>the docs</b></a>, <a href="/page/p-7">a page</a> and plain text.</p>';

  it("opens a link pressed with Ctrl, and only then", () => {
    const root = html(markup);
    attachRichTextLinks(root, { open });
    const bold = root.querySelector("b")!;
    expect(press(bold).defaultPrevented).toBe(false);
    expect(opened).toEqual([]);
    expect(press(bold, { ctrlKey: true }).defaultPrevented).toBe(true);
    expect(opened).toEqual(["https://example.org/a"]);
    press(root.querySelector("p")!, { ctrlKey: true });
    expect(opened).toEqual(["https://example.org/a"]);
  });

  it("follows a notebook link inside the application instead", () => {
    const root = html(markup);
    const followed: string[] = [];
    const detach = attachRichTextLinks(root, { open, followNotebookLink: (href) => followed.push(href) });
    press(root.querySelectorAll("a")[1]!, { ctrlKey: true });
    expect([opened, followed]).toEqual([[], ["/page/p-7"]]);
    detach();
    press(root.querySelector("b")!, { ctrlKey: true });
    expect(opened).toEqual([]);
  });
});

describe("a picture's link hotspot", () => {
  it.each([
    { what: "a plain press", act: (h: Element) => press(h), opens: false },
    { what: "a press with Ctrl", act: (h: Element) => press(h, { ctrlKey: true }), opens: true },
    { what: "Enter", act: (h: Element) => key(h, "Enter"), opens: true },
    { what: "Space", act: (h: Element) => key(h, " "), opens: true },
    { what: "another key", act: (h: Element) => key(h, "a"), opens: false },
  ])("$what opens: $opens", ({ act, opens }) => {
    const hotspot = html('<button class="hotspot"></button>').querySelector("button")!;
    attachHotspotLink(hotspot, "https://example.org/map", open);
    const event = act(hotspot);
    expect(opened).toEqual(opens ? ["https://example.org/map"] : []);
    expect(event.defaultPrevented).toBe(opens);
  });

  it.each(["Enter", " "])("opens once while %j is held down", (k) => {
    const hotspot = html('<button class="hotspot"></button>').querySelector("button")!;
    attachHotspotLink(hotspot, "https://example.org/map", open);
    key(hotspot, k);
    const repeats = [1, 2, 3].map(() => key(hotspot, k, { repeat: true }));
    expect(opened).toEqual(["https://example.org/map"]);
    // The repeats still do not reach the page (no scrolling, no second press).
    expect(repeats.map((e) => e.defaultPrevented)).toEqual([true, true, true]);
    key(hotspot, k);
    expect(opened).toEqual(["https://example.org/map", "https://example.org/map"]);
  });
});

describe("table cells", () => {
  const markup =
    "<table><thead><tr><th>example.org</th><th>Name</th></tr></thead>" +
    "<tbody><tr><td> www.example.org/x </td><td>not a link</td><th>example.com</th></tr></tbody></table>";

  it.each([
    { dataTable: false, cell: "tbody td", init: { ctrlKey: true }, opened: ["https://www.example.org/x"] },
    { dataTable: false, cell: "tbody td", init: {}, opened: [] },
    { dataTable: false, cell: "tbody td:nth-child(2)", init: { ctrlKey: true }, opened: [] },
    { dataTable: false, cell: "thead th", init: { ctrlKey: true }, opened: ["https://example.org"] },
    { dataTable: true, cell: "thead th", init: { ctrlKey: true }, opened: [] },
    { dataTable: true, cell: "tbody th", init: { ctrlKey: true }, opened: ["https://example.com"] },
    { dataTable: true, cell: "tbody td", init: { ctrlKey: true }, opened: ["https://www.example.org/x"] },
  ])("a press on $cell (data table: $dataTable, $init)", ({ dataTable, cell, init, opened: expected }) => {
    const root = html(markup);
    attachTableLinks(root.querySelector("table")!, { open, dataTable });
    press(root.querySelector(cell)!, init);
    expect(opened).toEqual(expected);
  });

  it.each([
    {
      what: "a first row of th cells, without thead",
      markup: "<table><tr><th>example.org</th><th>Name</th></tr><tr><th>example.com</th><td>a.example</td></tr></table>",
      opened: ["https://example.com", "https://a.example"],
    },
    {
      what: "a first row holding a td, without thead",
      markup: "<table><tr><th>example.org</th><td>Name</td></tr><tr><th>example.com</th><td>a.example</td></tr></table>",
      opened: ["https://example.org", "https://example.com", "https://a.example"],
    },
    {
      what: "a thead",
      markup:
        "<table><thead><tr><td>example.org</td></tr></thead><tbody><tr><th>example.com</th></tr>" +
        "<tr><td>a.example</td></tr></tbody></table>",
      opened: ["https://example.com", "https://a.example"],
    },
  ])("in a data table with $what, only the header row opens nothing", ({ markup: table, opened: expected }) => {
    const root = html(table);
    attachTableLinks(root.querySelector("table")!, { open, dataTable: true });
    root.querySelectorAll("td, th").forEach((cell) => press(cell, { ctrlKey: true }));
    expect(opened).toEqual(expected);
  });

  it("opens with Ctrl and Enter, not with Enter alone, once while the keys are held", () => {
    const root = html(markup);
    attachTableLinks(root.querySelector("table")!, { open, dataTable: true });
    const cell = root.querySelector("tbody td")!;
    key(cell, "Enter");
    expect(opened).toEqual([]);
    key(cell, "Enter", { ctrlKey: true });
    expect(opened).toEqual(["https://www.example.org/x"]);
    const repeats = [1, 2, 3].map(() => key(cell, "Enter", { ctrlKey: true, repeat: true }));
    expect(opened).toEqual(["https://www.example.org/x"]);
    expect(repeats.map((e) => e.defaultPrevented)).toEqual([true, true, true]);
  });
});

describe("the link dialog's Apply", () => {
  function dialog(value: string, hasSelection: boolean) {
    const root = html('<input type="text"><p class="message"></p>');
    const field = root.querySelector("input")!;
    field.value = value;
    return { field, message: root.querySelector("p")!, hasSelection };
  }
  function actions(fits = true) {
    const done: string[] = [];
    return {
      done,
      remove: () => done.push("remove"),
      store: (href: string, text: string | null) => (done.push(`store ${href} ${text}`), fits),
    };
  }
  const notices = () => {
    const errors: string[] = [];
    return { errors, error: (t: string) => errors.push(t), info: () => {} };
  };

  it.each([
    { input: "", hasSelection: true, closes: true, done: ["remove"] },
    { input: "   ", hasSelection: true, closes: false, done: [] },
    { input: "example.com/a", hasSelection: true, closes: true, done: ["store https://example.com/a null"] },
    { input: " https://example.com ", hasSelection: false, closes: true, done: ["store https://example.com https://example.com"] },
    { input: "javascript:alert(1)", hasSelection: true, closes: false, done: [] },
  ])("$input (selection: $hasSelection)", ({ input, hasSelection, closes, done }) => {
    const d = dialog(input, hasSelection);
    const a = actions();
    const n = notices();
    expect(applyLinkDialog(d, a, n)).toBe(closes);
    expect(a.done).toEqual(done);
    expect(d.field.getAttribute("aria-invalid")).toBe(closes ? null : "true");
    expect(d.message.textContent).toBe(closes ? "" : LINK_REJECTED_MESSAGE);
    expect(n.errors).toEqual([]);
  });

  it("clears the mark once the input is fixed, and says when the link does not fit", () => {
    const d = dialog("vbscript:x", true);
    const n = notices();
    expect(applyLinkDialog(d, actions(), n)).toBe(false);
    d.field.value = "example.com";
    const a = actions(false);
    expect(applyLinkDialog(d, a, n)).toBe(true);
    expect(d.field.getAttribute("aria-invalid")).toBeNull();
    expect(d.message.textContent).toBe("");
    expect(n.errors).toEqual([LINK_NOT_ADDED_SIZE_LIMIT_MESSAGE]);
  });
});
