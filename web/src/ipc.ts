/**
 * Bridge between the page and the desktop shell (WebKitGTK).
 *
 * The page is served from `quillmark://app/`. The shell keeps its
 * script-message handler ("ipc") in a script world of its own, out of every
 * frame's reach, and gives the top frame of its own pages the bridge
 * `window.quillmarkBridge`, whose `postMessage(message)` returns a Promise
 * settled by the shell's reply. Sub-frames get no bridge.
 *
 * Page → shell messages (plain JS objects):
 *
 *   {cmd: string, args: object}
 *       Calls the back-end command `cmd` with its argument object (`{}` when
 *       the caller gives none). Example:
 *       {cmd: "health_check", args: {req: {message: "ping"}}}
 *
 *   {cmd: "__shell.close_window"}
 *       Closes (destroys) the window at once, without another close request.
 *       The page sends it itself once it has decided to close.
 *
 * Shell → page reply (the value the postMessage Promise resolves with): an
 * object with exactly one of the two keys
 *
 *   {ok: <JSON value>}   success; `invoke` resolves with the value
 *                        (null for a command without a result)
 *   {err: <JSON value>}  failure; `invoke` rejects with the value itself:
 *                        a JSON string for most commands, or the object
 *                        {step, message, locked_reason} for the backup,
 *                        destination and encryption commands
 *
 * The reply may also be the JSON text of that object. A reply of any other
 * shape, a missing handler, or a rejected postMessage Promise make `invoke`
 * reject with an `Error`. `errorMessage` turns any of these into a text.
 *
 * Shell → page events (DOM CustomEvents dispatched on `window`):
 *
 *   "quillmark:close-requested"  (no detail)
 *       The user asked to close the window. The shell holds the close; the
 *       page decides and calls `closeWindow()` when it may close.
 *   "quillmark:drop"  detail {paths: string[]}
 *       Files were dropped on the window; their paths are already admitted
 *       to the shell's drop allow list, so the import commands accept them.
 *
 * Paths: a path is written as itself when it is valid UTF-8 text; a file
 * whose name is not is written as its "file:" URI (percent escapes keep every
 * byte of the name). Send such a text back unchanged: it stands for that
 * file. The shell's dialogs answer paths the same way.
 */

export const CLOSE_REQUESTED_EVENT = "quillmark:close-requested";
export const DROP_EVENT = "quillmark:drop";
export const CLOSE_WINDOW_COMMAND = "__shell.close_window";

/** The structured error of the backup, destination and encryption commands. */
export interface BackupCommandError {
  step: string;
  message: string;
  locked_reason: string | null;
}

interface ScriptMessageHandler {
  postMessage(message: unknown): Promise<unknown>;
}

declare global {
  interface Window {
    quillmarkBridge?: ScriptMessageHandler;
  }
}

function ipcHandler(): ScriptMessageHandler | undefined {
  return globalThis.window?.quillmarkBridge;
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** Resolves with the `ok` value of a reply or rejects with its `err` value. */
function settle(reply: unknown): unknown {
  let value = reply;
  if (typeof value === "string") {
    try {
      value = JSON.parse(value);
    } catch {
      throw new Error("the desktop shell sent a reply that is not JSON");
    }
  }
  if (isRecord(value)) {
    if ("ok" in value) return value.ok;
    if ("err" in value) throw value.err;
  }
  throw new Error("the desktop shell sent a reply without ok or err");
}

async function post(message: object): Promise<unknown> {
  const handler = ipcHandler();
  if (!handler) throw new Error("the desktop shell is not available");
  let reply: unknown;
  try {
    reply = await handler.postMessage(message);
  } catch (e) {
    throw new Error(`the desktop shell did not answer: ${errorMessage(e)}`);
  }
  return settle(reply);
}

/** Calls a back-end command; see the protocol above. */
export function invoke(name: string, args?: object): Promise<unknown> {
  return post({ cmd: name, args: args ?? {} });
}

/** Asks the shell to close the window now (after the page's own checks). */
export async function closeWindow(): Promise<void> {
  await post({ cmd: CLOSE_WINDOW_COMMAND });
}

export function isBackupCommandError(value: unknown): value is BackupCommandError {
  return (
    isRecord(value) &&
    typeof value.step === "string" &&
    typeof value.message === "string" &&
    (value.locked_reason === null || typeof value.locked_reason === "string")
  );
}

/** The text to show for a rejection of `invoke` (or any other failure). */
export function errorMessage(error: unknown): string {
  if (typeof error === "string") return error;
  // A backup command's error, an Error, or any other object with a message.
  if (isRecord(error) && typeof error.message === "string") return error.message;
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}

/** Runs `handler` on each close request; returns a function that stops it. */
export function onCloseRequested(handler: () => void): () => void {
  const listener = () => handler();
  window.addEventListener(CLOSE_REQUESTED_EVENT, listener);
  return () => window.removeEventListener(CLOSE_REQUESTED_EVENT, listener);
}

/** Runs `handler` with the paths of each drop; returns a function that stops it. */
export function onDrop(handler: (paths: string[]) => void): () => void {
  const listener = (event: Event) => {
    const detail: unknown = (event as CustomEvent<unknown>).detail;
    if (!isRecord(detail) || !Array.isArray(detail.paths)) return;
    const paths = detail.paths.filter((p): p is string => typeof p === "string");
    handler(paths);
  };
  window.addEventListener(DROP_EVENT, listener);
  return () => window.removeEventListener(DROP_EVENT, listener);
}
