/**
 * The column commands of an editable table: `add_column`, `delete_column`,
 * `rename_column` and `reorder_column`.
 *
 * The back end answers them with nothing; the new key, name or order is
 * seen by reading the table again. So each of these calls, once the command
 * has succeeded, answers with the table as `list_dataset` reads it then, in
 * the order the screen shows it. A failed command reads nothing: its error
 * reaches the caller as the command gave it.
 */
import { invoke } from "../ipc";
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

type ColumnCommand = "add_column" | "delete_column" | "rename_column" | "reorder_column";

async function changeThenList(
  command: ColumnCommand,
  req: { instance_id: string },
  order: TableOrder,
  call: Invoke,
): Promise<unknown> {
  await call(command, { req });
  return call("list_dataset", { req: { instance_id: req.instance_id, ...order } });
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
