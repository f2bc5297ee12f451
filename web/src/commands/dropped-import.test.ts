import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { addDataset, addIcs, addPhoto, type Invoke } from "./dropped-import";

// A back end that answers each call with the next scripted outcome and
// records when each call came.
function scripted(outcomes: Array<{ ok: unknown } | { err: unknown }>) {
  const calls: Array<{ name: string; args: object; at: number }> = [];
  const call: Invoke = (name, args) => {
    calls.push({ name, args, at: Date.now() });
    const next = outcomes.shift();
    if (next === undefined) throw new Error("no more outcomes");
    return "ok" in next ? Promise.resolve(next.ok) : Promise.reject(next.err);
  };
  return { call, calls };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, "debug").mockImplementation(() => {});
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const imports = [
  { command: "add_photo", run: addPhoto, refusal: "photo not from a drop event" },
  { command: "add_dataset", run: addDataset, refusal: "dataset not from a drop event" },
  { command: "add_ics", run: addIcs, refusal: "calendar not from a drop event" },
] as const;

describe.each(imports)("$command", ({ command, run, refusal }) => {
  const req = { path: "/home/ada/dropped" };

  it("answers the first success without a second call", async () => {
    const backend = scripted([{ ok: { id: "i1" } }]);
    await expect(run(req, backend.call)).resolves.toEqual({ id: "i1" });
    expect(backend.calls).toEqual([{ name: command, args: { req }, at: expect.any(Number) }]);
  });

  it("tries once more 120 ms after a refusal of the drop", async () => {
    const backend = scripted([{ err: refusal }, { ok: { id: "i2" } }]);
    const result = run(req, backend.call);
    await vi.advanceTimersByTimeAsync(119);
    expect(backend.calls).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(backend.calls).toHaveLength(2);
    await expect(result).resolves.toEqual({ id: "i2" });
    expect(backend.calls.map((c) => [c.name, c.args, c.at - backend.calls[0]!.at])).toEqual([
      [command, { req }, 0],
      [command, { req }, 120],
    ]);
  });

  it.each([
    { why: "a second refusal of the drop", outcomes: [{ err: refusal }, { err: `${refusal} (again)` }], error: `${refusal} (again)`, calls: 2 },
    { why: "any other failure", outcomes: [{ err: "invalid photo path" }], error: "invalid photo path", calls: 1 },
    { why: "a failure after the retry", outcomes: [{ err: refusal }, { err: "no active notebook" }], error: "no active notebook", calls: 2 },
  ])("gives the caller $why unchanged", async ({ outcomes, error, calls }) => {
    const backend = scripted([...outcomes]);
    const result = run(req, backend.call);
    const settled = expect(result).rejects.toBe(error);
    await vi.runAllTimersAsync();
    await settled;
    expect(backend.calls).toHaveLength(calls);
  });
});
