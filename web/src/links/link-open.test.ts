import { afterEach, beforeEach, describe, expect, it, vi, type MockInstance } from "vitest";
import { createBlocklistTest } from "./blocklist";
import { FIXTURE_KEY_TEXT } from "./link-cases";
import {
  EXEC_EXTENSIONS,
  OPEN_FAILED_NOTICE,
  REFUSAL_NOTICES,
  checkLinkOpen,
  openCheckedLink,
  type LinkOpenContext,
} from "./link-open";

const nothingBlocked = () => false;

let debug: MockInstance<typeof console.debug>;

beforeEach(() => {
  debug = vi.spyOn(console, "debug").mockImplementation(() => {});
});

afterEach(() => {
  debug.mockRestore();
});

describe("checkLinkOpen", () => {
  it("refuses a user name before it asks the blocklist", () => {
    const asked: string[] = [];
    const blocklist = (host: string) => {
      asked.push(host);
      return true;
    };
    expect(checkLinkOpen("https://user@blocked.example/", blocklist)).toEqual({ ok: false, reason: "userinfo" });
    expect(asked).toEqual([]);
    expect(checkLinkOpen("https://blocked.example/", blocklist)).toEqual({ ok: false, reason: "blocklist" });
    expect(asked).toEqual(["blocked.example"]);
  });

  it("looks up the host the URL parser gives", () => {
    const asked: string[] = [];
    const blocklist = (host: string) => {
      asked.push(host);
      return false;
    };
    for (const href of ["https://Example.ORG./a", "http://0x7f.1/", "https://docs.example.org:8443/"]) {
      checkLinkOpen(href, blocklist);
    }
    expect(asked).toEqual(["example.org.", "127.0.0.1", "docs.example.org"]);
  });

  it("passes mail and file links without a blocklist lookup", () => {
    const blocklist = vi.fn(() => true);
    expect(checkLinkOpen("mailto:x@blocked.example", blocklist).ok).toBe(true);
    expect(checkLinkOpen("file://blocked.example/a.pdf", blocklist).ok).toBe(true);
    expect(blocklist).not.toHaveBeenCalled();
  });

  it.each([...EXEC_EXTENSIONS])("refuses a file of type %s", (extension) => {
    expect(checkLinkOpen(`file:///tmp/x.${extension}`, nothingBlocked)).toEqual({
      ok: false,
      reason: "exec_extension",
    });
    expect(checkLinkOpen(`\\\\server\\share\\X.${extension.toUpperCase()}`, nothingBlocked)).toEqual({
      ok: false,
      reason: "exec_extension",
    });
  });

  it.each([
    ["a dot that ends the name", "file:///tmp/setup.", true],
    ["no dot", "file:///tmp/dmg", true],
    ["an extension in a folder's name", "file:///tmp/tools.app/readme.txt", true],
    ["an extension in the fragment", "file:///tmp/readme.txt#x.exe", true],
    ["an extension behind a backslash", "file:///tmp\\setup.exe", false],
    ["a file URL in capitals", "FILE:///tmp/setup.pkg", false],
    ["a share path with a query", "\\\\server\\share\\setup.workflow?x", false],
  ])("file type rule on %s", (_, href, allowed) => {
    expect(checkLinkOpen(href, nothingBlocked).ok).toBe(allowed);
  });
});

/** A stand-in for the page: notices and calls are recorded, `answer` settles each call. */
function standIn(answer: () => Promise<unknown>) {
  const calls: [string, object][] = [];
  const errors: string[] = [];
  const context: LinkOpenContext = {
    invoke: (name, args) => {
      calls.push([name, args]);
      return answer();
    },
    notices: { error: (text) => errors.push(text), info: () => {} },
    isBlocklisted: createBlocklistTest(FIXTURE_KEY_TEXT),
  };
  return { context, calls, errors };
}

function debugLinesNamed(prefix: string) {
  return debug.mock.calls.filter(([name]) => String(name).startsWith(prefix));
}

describe("openCheckedLink", () => {
  it.each([
    ["javascript:alert(1)", "unsafe_scheme"],
    ["/relative/path", "not_openable"],
    ["file:///Users/foo/setup.dmg", "exec_extension"],
    ["https://p\u0430ypal.com/", "homograph"],
    ["https://user@example.com/", "userinfo"],
    ["https://a.b.c.d.example.com/", "suspicious_host"],
    ["https://blocked.example/", "blocklist"],
  ] as const)("shows the notice of a refusal and calls nothing: %s", async (href, reason) => {
    const page = standIn(() => Promise.resolve(null));
    await openCheckedLink(href, page.context);
    expect(page.calls).toEqual([]);
    expect(page.errors).toEqual([REFUSAL_NOTICES[reason]]);
    expect(debugLinesNamed("editor.link_").at(-1)).toEqual(["editor.link_blocked", { reason }]);
  });

  it("asks the back end to open the normalised href and writes its scheme and host", async () => {
    const page = standIn(() => Promise.resolve(null));
    await openCheckedLink("  example.com/docs?q=private ", page.context);
    expect(page.calls).toEqual([["open_external_link", { href: "https://example.com/docs?q=private" }]]);
    expect(page.errors).toEqual([]);
    expect(debugLinesNamed("editor.link_")).toEqual([
      ["editor.link_open", { scheme: "https", host: "example.com" }],
    ]);
  });

  it.each([
    ["a mail address", "mailto:someone@example.com", { scheme: "mailto", host: "" }],
    ["a share path", "\\\\server\\share\\notes.txt", { scheme: "unc", host: "server" }],
    ["a file", "file:///home/a/report.pdf", { scheme: "file", host: "" }],
  ])("opens %s", async (_, href, fields) => {
    const page = standIn(() => Promise.resolve(null));
    await openCheckedLink(href, page.context);
    expect(page.calls).toEqual([["open_external_link", { href }]]);
    expect(debugLinesNamed("editor.link_")).toEqual([["editor.link_open", fields]]);
  });

  it.each([
    ["the back end's own refusal", () => Promise.reject("exec_extension"), "exec_extension"],
    ["the opener's failure", () => Promise.reject("open_failed"), "open_failed"],
    ["a bridge failure", () => Promise.reject(new Error("the desktop shell is not available")),
      "the desktop shell is not available"],
    ["a call that throws at once", () => {
      throw new Error("no bridge");
    }, "no bridge"],
  ])("tells the user only that the link did not open, on %s", async (_, answer, error) => {
    const page = standIn(answer);
    await expect(openCheckedLink("https://example.com/a", page.context)).resolves.toBeUndefined();
    expect(page.calls).toHaveLength(1);
    expect(page.errors).toEqual([OPEN_FAILED_NOTICE]);
    expect(debugLinesNamed("editor.link_")).toEqual([
      ["editor.link_open_failed", { scheme: "https", host: "example.com", error }],
    ]);
  });
});
