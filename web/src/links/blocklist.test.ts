import { describe, expect, it, vi } from "vitest";
import {
  EMPTY_LIST_WARNING,
  SHIPPED_KEY_TEXT,
  createBlocklistTest,
  hostKey,
  isShippedBlocklisted,
  keyListContains,
  lookupCandidates,
} from "./blocklist";
import { FIXTURE_BLOCKED_HOSTS, FIXTURE_KEY_TEXT } from "./link-cases";
import { scriptKeyList, sha256sumKey, shippedListFile } from "./test-support";

describe("host keys", () => {
  // Each host and the name its key is the hash of, as the system's sha256sum
  // computes it at test time. Every letter is lower-cased, not only ASCII
  // ones: "BÜCHER" is hashed as "bücher".
  it.each([
    ["example.org", "example.org"],
    ["Docs.Example.ORG", "docs.example.org"],
    ["example.org.", "example.org"],
    ["a..b.example", "a.b.example"],
    ["192.0.2.10", "192.0.2.10"],
    ["xn--bcher-kva.example", "xn--bcher-kva.example"],
    ["bücher.example", "bücher.example"],
    ["BÜCHER.example", "bücher.example"],
    ["ПРИМЕР.рф", "пример.рф"],
    ["例え.テスト", "例え.テスト"],
    ["😀.example", "😀.example"],
  ])("the key of %s is sha256sum's of %s", (host, hashed) => {
    expect(hostKey(host)).toBe(sha256sumKey(hashed));
  });

  it("agrees with the lists scripts/blocklist.py makes", () => {
    const hosts = ["example.org", "Docs.Example.ORG.", "a..b.example", "192.0.2.10"];
    const expected = [...new Set(hosts.map(hostKey))].sort().map((key) => `${key}\n`).join("");
    expect(scriptKeyList(hosts)).toBe(expected);
    expect(scriptKeyList(FIXTURE_BLOCKED_HOSTS)).toBe(FIXTURE_KEY_TEXT);
  });
});

describe("lookup candidates", () => {
  it.each([
    ["a.b.example.org", ["a.b.example.org", "b.example.org", "example.org"]],
    ["a..b.example.", ["a.b.example", "b.example"]],
    ["Example.ORG..", ["example.org"]],
    ["intranet", []],
    ["", []],
    [".", []],
  ])("of %j are %j", (host, candidates) => {
    expect(lookupCandidates(host)).toEqual(candidates);
  });
});

describe("the shipped list", () => {
  it("is the checked-in file, character for character", () => {
    expect(SHIPPED_KEY_TEXT === shippedListFile()).toBe(true);
  });

  it("has the form the lookup searches in place: sorted keys, one a line", () => {
    expect(SHIPPED_KEY_TEXT.length % 13).toBe(0);
    expect(SHIPPED_KEY_TEXT.length).toBeGreaterThan(0);
    const keys = SHIPPED_KEY_TEXT.split("\n");
    expect(keys.pop()).toBe("");
    const malformed = keys.filter((key) => !/^[0-9a-f]{12}$/.test(key));
    expect(malformed).toEqual([]);
    const outOfOrder = keys.filter((key, i) => i > 0 && key <= keys[i - 1]!);
    expect(outOfOrder).toEqual([]);
  });

  it("finds its first and its last key, and no key outside them", () => {
    const first = SHIPPED_KEY_TEXT.slice(0, 12);
    const last = SHIPPED_KEY_TEXT.slice(-13, -1);
    expect(keyListContains(SHIPPED_KEY_TEXT, first)).toBe(true);
    expect(keyListContains(SHIPPED_KEY_TEXT, last)).toBe(true);
    if (first !== "000000000000") expect(keyListContains(SHIPPED_KEY_TEXT, "000000000000")).toBe(false);
    if (last !== "ffffffffffff") expect(keyListContains(SHIPPED_KEY_TEXT, "ffffffffffff")).toBe(false);
  });

  // Hosts of the malicious-URL list the shipped keys were made from.
  it.each([
    ["111101111.ru", true],
    ["www.111101111.ru", true],
    ["7octubredc.duckdns.org", true],
    ["1.1.104.12", true],
    ["example.com", false],
    ["duckdns.org", false],
  ])("blocks %s: %s", (host, blocked) => {
    expect(isShippedBlocklisted(host)).toBe(blocked);
  });
});

describe("lookups on a list made by the script", () => {
  const fixture = (hosts: string[]) => createBlocklistTest(scriptKeyList(hosts));

  it("blocks a listed domain with every host under it, nothing beside it", () => {
    const blocked = fixture(["example.org"]);
    const cases: [string, boolean][] = [
      ["example.org", true],
      ["example.org.", true],
      ["example.org..", true],
      ["EXAMPLE.Org", true],
      ["docs.example.org", true],
      ["a.b.example.org", true],
      ["a..b.example.org", true],
      [".example.org", true],
      ["example.org.test", false],
      ["example.com", false],
      ["myexample.org", false],
      ["org", false],
    ];
    expect(cases.map(([host]) => [host, blocked(host)])).toEqual(cases);
  });

  it("does not block the parent of a listed host", () => {
    const blocked = fixture(["docs.example.org"]);
    expect(blocked("x.docs.example.org")).toBe(true);
    expect(blocked("example.org")).toBe(false);
    expect(blocked("other.example.org")).toBe(false);
  });

  it("keys an international name by the ASCII form a link's host takes", () => {
    // The check looks up the host as the URL parser gives it, in its ASCII
    // form; the script keys a listed name in any spelling by that form.
    const host = new URL("https://BÜCHER.example/").hostname;
    expect(host).toBe("xn--bcher-kva.example");
    for (const listed of ["bücher.example", "BÜCHER.example", "XN--BCHER-KVA.example"]) {
      expect(fixture([listed])(host), listed).toBe(true);
    }
  });

  it("never blocks a host of one label, even when its key is listed", () => {
    const blocked = createBlocklistTest(
      scriptKeyList(["localhost", "intranet", ""].map(sha256sumKey)),
    );
    for (const host of ["localhost", "intranet", "intranet.", "", ".", ".."]) {
      expect(blocked(host), host).toBe(false);
    }
  });

  it("reaches the first and the last key, and misses keys beyond them", () => {
    const hosts = Array.from({ length: 20 }, (_, i) => `host${i}.example`);
    hosts.sort((a, b) => (hostKey(a) < hostKey(b) ? -1 : 1));
    const whole = fixture(hosts);
    expect(hosts.filter((host) => !whole(host))).toEqual([]);
    const inner = fixture(hosts.slice(1, -1));
    expect(inner(hosts[0]!)).toBe(false);
    expect(inner(hosts.at(-1)!)).toBe(false);
    expect(inner(hosts[1]!)).toBe(true);
    expect(inner(hosts.at(-2)!)).toBe(true);
  });
});

describe("an empty list", () => {
  it("warns once that the blocklist is disabled and blocks nothing", () => {
    const warn = vi.fn();
    const blocked = createBlocklistTest("", warn);
    expect(warn).not.toHaveBeenCalled();
    expect(["example.org", "111101111.ru", "a.b"].map(blocked)).toEqual([false, false, false]);
    expect(warn.mock.calls).toEqual([[EMPTY_LIST_WARNING]]);
  });

  it("warns on the console by default", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    try {
      const blocked = createBlocklistTest("");
      blocked("example.org");
      blocked("example.org");
      expect(warn.mock.calls).toEqual([[
        "blocklist: hosts.sha256 is empty — the known-bad-link blocklist is DISABLED (asset failed to load).",
      ]]);
    } finally {
      warn.mockRestore();
    }
  });
});
