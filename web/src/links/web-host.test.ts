import { describe, expect, it, vi } from "vitest";
import { isShippedBlocklisted } from "./blocklist";
import { blocklistNames, checkLinkOpen, withoutAttachFields } from "./link-open";
import { webHostCases } from "./test-support";

// The back end reads a web host as the URL standard does, and is checked
// against a table of links with the host Node reads in each. The page reads
// hosts with its URL parser: here it must give the table's host, and the
// blocklist must be asked about that host whenever the page gets that far.
describe("the web host table", () => {
  const cases = webHostCases();

  it.each(cases.map((c) => [JSON.stringify(c.href), c] as const))("%s", (_, { href, host }) => {
    let parsed: string | null = null;
    try {
      parsed = new URL(href).hostname;
    } catch {
      parsed = null;
    }
    expect(parsed).toBe(host);

    const asked: string[] = [];
    const verdict = checkLinkOpen(href, (name) => {
      asked.push(name);
      return false;
    });
    if (host === null) expect(verdict.ok).toBe(false);
    if (asked.length > 0) expect(asked[0]).toBe(host);
  });
});

describe("links whose host a browser reads as a listed one", () => {
  vi.spyOn(console, "debug").mockImplementation(() => {});
  const listedIdn = "\u0432\u0435\u0431\u0442\u0435\u0445\u043d\u043e\u043b\u043e\u0433\u0438\u044f.\u0440\u0444";
  it.each([
    ["http://16869388/", "blocklist"],
    ["http://0x1.0x1.0x68.0xc/", "blocklist"],
    ["http://01.01.0150.014/", "blocklist"],
    ["http://1.1.26636/", "blocklist"],
    ["http://[::ffff:1.1.104.12]/", "blocklist"],
    ["http:///1.1.104.12/", "blocklist"],
    ["http://\\1.1.104.12/", "blocklist"],
    ["http://1\u30021\u3002104\u300212/", "blocklist"],
    // The page refuses an international name before it asks the list.
    [`http://${listedIdn}/`, "homograph"],
    [`http://${listedIdn.toUpperCase()}/`, "homograph"],
    [`http://${encodeURI(listedIdn)}/`, "homograph"],
    ["http://XN--90ABEGBTTPJB3BZB2J.XN--P1AI/", "homograph"],
    ["http://", "suspicious_host"],
  ] as const)("%s is refused: %s", (href, reason) => {
    expect(checkLinkOpen(href, isShippedBlocklisted)).toEqual({ ok: false, reason });
  });

  it("asks the list about the IPv4 address inside an IPv4-mapped one", () => {
    expect(blocklistNames("[::ffff:101:680c]")).toEqual(["[::ffff:101:680c]", "1.1.104.12"]);
    expect(blocklistNames("[::ffff:0:0]")).toEqual(["[::ffff:0:0]", "0.0.0.0"]);
    expect(blocklistNames("[::102:304]")).toEqual(["[::102:304]"]);
    expect(blocklistNames("[::1:ffff:102:304]")).toEqual(["[::1:ffff:102:304]"]);
    expect(blocklistNames("example.org")).toEqual(["example.org"]);
  });
});

describe("mail links", () => {
  it.each([
    ["mailto:a@example.org", "mailto:a@example.org"],
    ["mailto:a@example.org?attach=/etc/passwd", "mailto:a@example.org"],
    ["mailto:a@example.org?subject=x&ATTACH=~/.ssh/id_rsa&body=y", "mailto:a@example.org?subject=x&body=y"],
    ["mailto:a@example.org?%61ttach=a&%41TTACH=b&Attachment=c&attach", "mailto:a@example.org"],
    ["MAILTO:a@example.org?body=attach=x&cc=b", "MAILTO:a@example.org?body=attach=x&cc=b"],
    ["mailto:a@example.org?attached=x&attac=y&", "mailto:a@example.org?attached=x&attac=y&"],
    ["mailto:?attach=x&to=a@example.org", "mailto:?to=a@example.org"],
  ])("%s is handed over as %s", (href, target) => {
    expect(withoutAttachFields(href)).toBe(target);
    expect(checkLinkOpen(href, () => false)).toEqual({ ok: true, href: target });
  });
});
