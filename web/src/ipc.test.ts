import { afterEach, beforeEach, describe, expect, it } from "vitest";
import {
  CLOSE_REQUESTED_EVENT,
  DROP_EVENT,
  closeWindow,
  errorMessage,
  invoke,
  onCloseRequested,
  onDrop,
} from "./ipc";

// A stand-in for the shell: `window` is a plain EventTarget whose bridge
// records each message and answers with `respond`.
type Responder = (message: unknown) => Promise<unknown>;

let sent: unknown[];
let respond: Responder;

function fakeWindow(): EventTarget & { quillmarkBridge?: unknown } {
  const target = new EventTarget() as EventTarget & { quillmarkBridge?: unknown };
  target.quillmarkBridge = {
    postMessage(message: unknown) {
      sent.push(message);
      return respond(message);
    },
  };
  return target;
}

function shellEvent(type: string, detail?: unknown): Event {
  return Object.assign(new Event(type), { detail });
}

beforeEach(() => {
  sent = [];
  respond = () => Promise.resolve({ ok: null });
  (globalThis as { window?: unknown }).window = fakeWindow();
});

afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
});

describe("invoke", () => {
  it("posts the command name and its arguments", async () => {
    await invoke("health_check", { req: { message: "ping" } });
    await invoke("list_tags");
    expect(sent).toEqual([
      { cmd: "health_check", args: { req: { message: "ping" } } },
      { cmd: "list_tags", args: {} },
    ]);
  });

  it.each([
    ["an object", { status: "ok", echo: "echo: ping" }],
    ["null", null],
    ["false", false],
    ["an array", [1, 2]],
  ])("resolves with an ok value that is %s", async (_, value) => {
    respond = () => Promise.resolve({ ok: value });
    await expect(invoke("x")).resolves.toEqual(value);
  });

  it("accepts the reply as JSON text", async () => {
    respond = () => Promise.resolve('{"ok":{"echo":"echo: ping"}}');
    await expect(invoke("x")).resolves.toEqual({ echo: "echo: ping" });
    respond = () => Promise.resolve('{"err":"no active notebook"}');
    await expect(invoke("x")).rejects.toBe("no active notebook");
  });

  it.each([
    ["a string", "no active notebook"],
    ["a backup error", { step: "destination_locked", message: "locked", locked_reason: "busy" }],
    ["null", null],
  ])("rejects with an err value that is %s", async (_, value) => {
    respond = () => Promise.resolve({ err: value });
    await expect(invoke("x")).rejects.toEqual(value);
  });

  it.each([
    ["an object without ok or err", { value: 1 }],
    ["a number", 42],
    ["undefined", undefined],
    ["text that is not JSON", "{nope"],
  ])("rejects with an Error on a reply that is %s", async (_, reply) => {
    respond = () => Promise.resolve(reply);
    await expect(invoke("x")).rejects.toBeInstanceOf(Error);
  });

  it("rejects with an Error when the shell's handler fails", async () => {
    respond = () => Promise.reject(new Error("handler gone"));
    const failure = await invoke("x").catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(Error);
    expect(errorMessage(failure)).toBe("the desktop shell did not answer: handler gone");
  });

  it("rejects with an Error outside the shell", async () => {
    delete (globalThis as { window?: unknown }).window;
    const failure = await invoke("x").catch((e: unknown) => e);
    expect(errorMessage(failure)).toBe("the desktop shell is not available");
  });
});

describe("errorMessage", () => {
  it.each([
    ["a command's string", "no active notebook", "no active notebook"],
    [
      "a backup error",
      { step: "write", message: "the backup task did not run to completion", locked_reason: null },
      "the backup task did not run to completion",
    ],
    ["an Error", new Error("broken"), "broken"],
    ["an object with a message", { message: "plain" }, "plain"],
    ["a number", 7, "7"],
    ["null", null, "null"],
    ["undefined", undefined, "undefined"],
  ])("turns %s into its text", (_, error, expected) => {
    expect(errorMessage(error)).toBe(expected);
  });
});

describe("window events", () => {
  it("closes the window through the shell", async () => {
    await closeWindow();
    expect(sent).toEqual([{ cmd: "__shell.close_window" }]);
  });

  it("hands close requests to the handler until stopped", () => {
    let calls = 0;
    const stop = onCloseRequested(() => calls++);
    window.dispatchEvent(shellEvent(CLOSE_REQUESTED_EVENT));
    stop();
    window.dispatchEvent(shellEvent(CLOSE_REQUESTED_EVENT));
    expect(calls).toBe(1);
  });

  it("hands dropped paths to the handler and skips malformed drops", () => {
    const drops: string[][] = [];
    const stop = onDrop((paths) => drops.push(paths));
    window.dispatchEvent(shellEvent(DROP_EVENT, { paths: ["/home/a/x.png", "/tmp/b.ics"] }));
    window.dispatchEvent(shellEvent(DROP_EVENT, { paths: "/not/a/list" }));
    window.dispatchEvent(shellEvent(DROP_EVENT));
    window.dispatchEvent(shellEvent(DROP_EVENT, { paths: ["/ok", 3] }));
    stop();
    window.dispatchEvent(shellEvent(DROP_EVENT, { paths: ["/late"] }));
    expect(drops).toEqual([["/home/a/x.png", "/tmp/b.ics"], ["/ok"]]);
  });
});
