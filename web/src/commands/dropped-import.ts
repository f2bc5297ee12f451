/**
 * The imports of a dropped file: `add_photo`, `add_dataset` and `add_ics`.
 *
 * A drop reaches the back end twice: the window admits each path to the
 * drop allow list, and the page then calls the import with the path. When
 * the page's call overtakes the window's admission, the import refuses with
 * a message that contains "not from a drop event". Such a call is tried once
 * more, 120 ms later; any other failure, and a second refusal, reach the
 * caller unchanged.
 */
import { debugLine } from "../debug";
import { errorMessage, invoke } from "../ipc";

export const NOT_FROM_DROP_EVENT = "not from a drop event";
export const DROP_RETRY_DELAY_MS = 120;

/** Calls a back-end command; the page's `invoke` unless a test gives another. */
export type Invoke = (name: string, args: object) => Promise<unknown>;

export type DroppedImportCommand = "add_photo" | "add_dataset" | "add_ics";

function pause(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

/** Calls `command` with `{req}`, retrying once after a refusal of the drop. */
export async function importDropped(
  command: DroppedImportCommand,
  req: object,
  call: Invoke = invoke,
): Promise<unknown> {
  try {
    return await call(command, { req });
  } catch (error) {
    if (!errorMessage(error).includes(NOT_FROM_DROP_EVENT)) throw error;
    debugLine("ipc.dropped_import_retry", { command });
    await pause(DROP_RETRY_DELAY_MS);
    return call(command, { req });
  }
}

export const addPhoto = (req: object, call?: Invoke) => importDropped("add_photo", req, call);
export const addDataset = (req: object, call?: Invoke) => importDropped("add_dataset", req, call);
export const addIcs = (req: object, call?: Invoke) => importDropped("add_ics", req, call);
