import { afterEach, beforeEach, describe, expect, it, vi, type MockInstance } from "vitest";
import { SELF_TEST_CASES } from "./link-cases";
import { autolinkHref, safeLinkHref, withoutTrailingPunctuation } from "./link-href";

let debug: MockInstance<typeof console.debug>;

beforeEach(() => {
  debug = vi.spyOn(console, "debug").mockImplementation(() => {});
});

afterEach(() => {
  debug.mockRestore();
});

/** The reason words of the "editor.link_blocked" lines written so far. */
function blockedWords(): string[] {
  return debug.mock.calls
    .filter(([name]) => name === "editor.link_blocked")
    .map(([, fields]) => (fields as { reason: string }).reason);
}

describe("safeLinkHref", () => {
  it.each(SELF_TEST_CASES.map((c) => [JSON.stringify(c.input), c] as const))(
    "self-test case %s",
    (_, { input, expected, word }) => {
      expect(safeLinkHref(input)).toBe(expected);
      expect(blockedWords()).toEqual(word ? [word] : []);
    },
  );

  it.each([
    ["  JavaScript:alert(1)", { reason: "unsafe_scheme", scheme: "javascript" }],
    ["ftp://example.com", { reason: "unknown_scheme", scheme: "ftp" }],
    ["\u0007", { reason: "control_char" }],
  ])("names the scheme it refuses in its debug line: %j", (input, fields) => {
    expect(safeLinkHref(input)).toBeNull();
    expect(debug.mock.calls).toEqual([["editor.link_blocked", fields]]);
  });

  it.each([
    ["a value that is not text", 42, null],
    ["null", null, null],
    ["an object", { href: "https://example.com" }, null],
    ["white space around an address", "\t https://example.com \n", "https://example.com"],
    ["a scheme split by spaces", "h t t p s://example.com", "https://example.com"],
    ["white space after the first ':' kept", "mailto:a b@example.com", "mailto:a b@example.com"],
    ["file in capitals", "FILE://server/x.pdf", "FILE://server/x.pdf"],
    ["file: alone", "file:", null],
    ["a share of one-letter server", "\\\\s\\x", "\\\\s\\x"],
    ["a share with an empty server", "\\\\\\share", null],
    ["DEL", "https://exa\u007fmple.com", null],
    ["a C1 control", "https://example.com/\u0085", null],
    ["a ':' first", ":example.com", null],
    ["a port on a bare domain", "example.com:8080", null],
    ["a bare domain with a query", "example.com?q=a b", null],
    ["a bare domain with a query", "example.com?q=1", "https://example.com?q=1"],
    ["a bare domain with an '@'", "user@example.com", null],
    ["a bare domain with a backslash", "example.com\\evil", null],
    ["a bare domain whose dot is in its path", "localhost/a.b", null],
    ["a bare IPv4 address", "192.0.2.1/x", "https://192.0.2.1/x"],
    ["a bare host of letters and hyphens", "my-site.example-x", "https://my-site.example-x"],
    ["a bare domain with an underscore", "my_site.example", null],
  ])("takes %s: %j gives %j", (_, value, expected) => {
    expect(safeLinkHref(value)).toBe(expected);
  });

  it("writes no debug line for a value that is not text or is empty", () => {
    for (const value of [undefined, 7, "", " \n "]) safeLinkHref(value);
    expect(debug).not.toHaveBeenCalled();
  });
});

describe("autolinkHref", () => {
  it.each([
    ["example.com", "https://example.com"],
    ["example.com.", "https://example.com"],
    ["(example.com/a)", null],
    ["example.com/a),", "https://example.com/a"],
    ["example.com!?\u2026\u00bb", "https://example.com"],
    ["www.example.com", "https://www.example.com"],
    ["WWW.Example.com/x", "https://WWW.Example.com/x"],
    ["https://example.com/a?b#c", "https://example.com/a?b#c"],
    ["HTTP://example.com", "HTTP://example.com"],
    ["mailto:someone@example.com", "mailto:someone@example.com"],
    ["docs.example.org/a.pdf", "https://docs.example.org/a.pdf"],
    ["example.c", null],
    ["example.c0m", null],
    ["file.txt", "https://file.txt"],
    ["v1.2", null],
    ["1.5.", null],
    ["www.", null],
    ["wwwexample", null],
    ["javascript:alert(1)", null],
    ["ftp://example.com", null],
    ["example.com and more", null],
    ["...", null],
    ["", null],
  ])("%j gives %j", (text, expected) => {
    expect(autolinkHref(text)).toBe(expected);
  });
});

describe("withoutTrailingPunctuation", () => {
  it.each([
    ["example.com.", "example.com"],
    ["\"example.com\"", "\"example.com"],
    ["a)]}>'\u00bb\u2026", "a"],
    ["....", ""],
    ["a.b", "a.b"],
    ["a..b", "a..b"],
  ])("%j gives %j", (text, expected) => {
    expect(withoutTrailingPunctuation(text)).toBe(expected);
  });
});
