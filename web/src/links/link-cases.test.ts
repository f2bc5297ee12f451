import { afterAll, describe, expect, it, vi } from "vitest";
import { linkCaseTableResults, runLinkCaseTables, type CaseTableResults } from "./link-cases";

// The same answers are asked of the real page inside WebKitGTK; here they
// come from Node's URL parser. Checking a link writes debug lines: kept quiet.
const debug = vi.spyOn(console, "debug").mockImplementation(() => {});
const results = JSON.parse(runLinkCaseTables()) as CaseTableResults;

afterAll(() => {
  debug.mockRestore();
});

describe("the case tables under Node", () => {
  it("come through JSON unchanged", () => {
    expect(results).toEqual(linkCaseTableResults());
  });

  it.each(results.safeLinkHref.map((c) => [JSON.stringify(c.input), c] as const))(
    "safeLinkHref self-test case %s",
    (_, { expected, actual }) => {
      expect(actual).toEqual(expected);
    },
  );

  it.each(results.checkLinkOpen.map((c) => [c.name, c] as const))("checkLinkOpen: %s", (_, { expected, actual }) => {
    expect(actual).toEqual(expected);
  });
});
