import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  LINK_REJECTED_MESSAGE,
  cellLinkHref,
  linkDialogOutcome,
  linkTypedRun,
  pastedLink,
} from "./editor-links";

beforeEach(() => {
  vi.spyOn(console, "debug").mockImplementation(() => {});
});

afterEach(() => {
  vi.restoreAllMocks();
});

const unlinked = () => false;

/** Types `before` and then a space at the end of `paragraph`'s typed part. */
function typeSpace(before: string, after = "") {
  const paragraph = `${before} ${after}`;
  return linkTypedRun(paragraph, before.length + 1, "space", unlinked);
}

describe("typing", () => {
  it("links example.com when a space follows it", () => {
    expect(typeSpace("see example.com")).toEqual({ from: 4, to: 15, href: "https://example.com" });
  });

  it("leaves a full stop after the address outside the link", () => {
    const paragraph = "Go to example.com. ";
    expect(linkTypedRun(paragraph, paragraph.length, "space", unlinked)).toEqual({
      from: 6,
      to: 17,
      href: "https://example.com",
    });
    expect(paragraph.slice(6, 17)).toBe("example.com");
  });

  it.each([
    ["the first word", "www.example.org", { from: 0, to: 15, href: "https://www.example.org" }],
    ["a bracketed address", "(https://example.com/a)", null],
    ["a web address in a sentence", "at https://example.com/a?b=1),", { from: 3, to: 28, href: "https://example.com/a?b=1" }],
    ["an ordinary word", "hello", null],
    ["a version number", "v1.2", null],
    ["a script", "javascript:alert(1)", null],
    ["nothing", "", null],
  ])("after a space, takes %s", (_, before, expected) => {
    expect(typeSpace(before)).toEqual(expected);
  });

  it("reads only the run before the cursor when typing in the middle of a paragraph", () => {
    expect(typeSpace("a example.com", "b.org c")).toEqual({ from: 2, to: 13, href: "https://example.com" });
  });

  it("links at the cursor on Enter", () => {
    expect(linkTypedRun("mail mailto:a@example.com", 25, "enter", unlinked)).toEqual({
      from: 5,
      to: 25,
      href: "mailto:a@example.com",
    });
  });

  it("makes no link where a space trigger finds no space before the cursor", () => {
    expect(linkTypedRun("example.com", 11, "space", unlinked)).toBeNull();
    expect(linkTypedRun("", 0, "space", unlinked)).toBeNull();
  });

  it("leaves a run that already carries a link alone", () => {
    const asked: [number, number][] = [];
    const linked = (from: number, to: number) => {
      asked.push([from, to]);
      return true;
    };
    expect(linkTypedRun("x example.com. ", 15, "space", linked)).toBeNull();
    expect(asked).toEqual([[2, 13]]);
  });
});

describe("pasting", () => {
  it.each([
    ["an address", { text: "example.com" }, { text: "example.com", href: "https://example.com" }],
    ["an address with white space around it", { text: "  https://example.com/a\n", html: "" },
      { text: "https://example.com/a", href: "https://example.com/a" }],
    ["an address with a full stop", { text: "example.com." }, { text: "example.com.", href: "https://example.com" }],
    ["HTML", { text: "example.com", html: "<a href=\"https://evil.example\">example.com</a>" }, null],
    ["a sentence", { text: "see example.com" }, null],
    ["a script", { text: "javascript:alert(1)" }, null],
  ])("of %s", (_, clipboard, expected) => {
    expect(pastedLink(clipboard)).toEqual(expected);
  });
});

describe("table cells", () => {
  it.each([
    [" example.com ", "https://example.com"],
    ["https://example.com/report?id=7", "https://example.com/report?id=7"],
    ["mailto:team@example.com", "mailto:team@example.com"],
    ["12.50", null],
    ["two words", null],
    ["", null],
  ])("%j gives %j", (cell, expected) => {
    expect(cellLinkHref(cell)).toBe(expected);
  });
});

describe("the link dialog", () => {
  it.each([
    ["empty input", "", true, { kind: "remove" }],
    ["white space only", "  ", true, { kind: "reject", message: LINK_REJECTED_MESSAGE }],
    ["a line break only", "\n", false, { kind: "reject", message: LINK_REJECTED_MESSAGE }],
    ["an unsafe link", "javascript:alert(1)", true, { kind: "reject", message: LINK_REJECTED_MESSAGE }],
    ["a sentence", "Just a sentence.", false, { kind: "reject", message: LINK_REJECTED_MESSAGE }],
    ["a bare domain on selected text", "example.com", true, { kind: "store", href: "https://example.com", insertText: null }],
    ["a link with no text selected", "example.com", false,
      { kind: "store", href: "https://example.com", insertText: "https://example.com" }],
    ["a place in the application", "#notes", true, { kind: "store", href: "#notes", insertText: null }],
  ])("applies %s", (_, input, hasSelection, expected) => {
    expect(linkDialogOutcome(input, hasSelection)).toEqual(expected);
  });
});
