/**
 * The column commands of an editable table: `add_column`, `delete_column`,
 * `rename_column` and `reorder_column`.
 *
 * The back end answers them with nothing; the new key, name or order is
 * seen by reading the table again. So each of these calls, once the command
 * has succeeded, answers with the table as `list_dataset` reads it then, in
 * the order the screen shows it. The two failures are kept apart, since
 * only the first may be tried again:
 *
 * - the command failed: nothing changed, nothing is read, and its error
 *   reaches the caller as the command gave it;
 * - the command succeeded but the table could not be read again: the call
 *   rejects with `TableNotReadAgainError`; the change is made, and the
 *   screen reads the table again (`readTable`) rather than repeat it.
 */
import { errorMessage, invoke } from "../ipc";
import type { Invoke } from "./dropped-import";

/** How the screen orders the rows it lists. */
export interface TableOrder {
  sort_col_key: string | null;
  descending: boolean;
}

export const LISTING_ORDER: TableOrder = { sort_col_key: null, descending: false };

export interface AddColumnRequest {
  instance_id: string;
  name: string;
  type_hint: string;
  position: number;
}
export interface DeleteColumnRequest {
  instance_id: string;
  col_key: string;
}
export interface RenameColumnRequest {
  instance_id: string;
  col_key: string;
  new_name: string;
}
export interface ReorderColumnRequest {
  instance_id: string;
  col_key: string;
  new_position: number;
}

export type ColumnCommand = "add_column" | "delete_column" | "rename_column" | "reorder_column";

/** A column command that succeeded, after which the table could not be read: the change is made. */
export class TableNotReadAgainError extends Error {
  constructor(
    readonly command: ColumnCommand,
    /** What `list_dataset` failed with. */
    readonly readError: unknown,
  ) {
    super(`The column was changed, but the table could not be read again: ${errorMessage(readError)}`);
    this.name = "TableNotReadAgainError";
  }
}

/** The table as `list_dataset` reads it, in the screen's order. */
export function readTable(instanceId: string, order = LISTING_ORDER, call: Invoke = invoke): Promise<unknown> {
  return call("list_dataset", { req: { instance_id: instanceId, ...order } });
}

async function changeThenList(
  command: ColumnCommand,
  req: { instance_id: string },
  order: TableOrder,
  call: Invoke,
): Promise<unknown> {
  await call(command, { req });
  try {
    return await readTable(req.instance_id, order, call);
  } catch (error) {
    throw new TableNotReadAgainError(command, error);
  }
}

export function addColumn(req: AddColumnRequest, order = LISTING_ORDER, call: Invoke = invoke) {
  return changeThenList("add_column", req, order, call);
}
export function deleteColumn(req: DeleteColumnRequest, order = LISTING_ORDER, call: Invoke = invoke) {
  return changeThenList("delete_column", req, order, call);
}
export function renameColumn(req: RenameColumnRequest, order = LISTING_ORDER, call: Invoke = invoke) {
  return changeThenList("rename_column", req, order, call);
}
export function reorderColumn(req: ReorderColumnRequest, order = LISTING_ORDER, call: Invoke = invoke) {
  return changeThenList("reorder_column", req, order, call);
}
