import { describe, expect, it } from "vitest";
import type { Invoke } from "./dropped-import";
import {
  addColumn,
  deleteColumn,
  LISTING_ORDER,
  readTable,
  renameColumn,
  reorderColumn,
  TableNotReadAgainError,
  type TableOrder,
} from "./table-columns";

function backend(failing?: string, error = "edit target not found") {
  const calls: Array<[string, object]> = [];
  const call: Invoke = (name, args) => {
    calls.push([name, args]);
    if (name === failing) return Promise.reject(error);
    return Promise.resolve(name === "list_dataset" ? { columns: ["listed"] } : null);
  };
  return { call, calls };
}

const add = { instance_id: "t1", name: "Price", type_hint: "number", position: 2 };
const remove = { instance_id: "t1", col_key: "c1" };
const rename = { instance_id: "t1", col_key: "c1", new_name: "Cost" };
const reorder = { instance_id: "t1", col_key: "c1", new_position: 0 };
type Run = (order: TableOrder, call: Invoke) => Promise<unknown>;
const cases: Array<{ command: string; req: object; run: Run }> = [
  { command: "add_column", req: add, run: (order, call) => addColumn(add, order, call) },
  { command: "delete_column", req: remove, run: (order, call) => deleteColumn(remove, order, call) },
  { command: "rename_column", req: rename, run: (order, call) => renameColumn(rename, order, call) },
  { command: "reorder_column", req: reorder, run: (order, call) => reorderColumn(reorder, order, call) },
];

describe.each(cases)("$command", ({ command, req, run }) => {
  it("answers the table as list_dataset reads it after the change, in the screen's order", async () => {
    const b = backend();
    const table = await run({ sort_col_key: "c0", descending: true }, b.call);
    expect(table).toEqual({ columns: ["listed"] });
    expect(b.calls).toEqual([
      [command, { req }],
      ["list_dataset", { req: { instance_id: "t1", sort_col_key: "c0", descending: true } }],
    ]);
  });

  it("reads nothing after a failed call and passes its error on", async () => {
    const b = backend(command);
    await expect(run(LISTING_ORDER, b.call)).rejects.toBe("edit target not found");
    expect(b.calls).toEqual([[command, { req }]]);
  });

  it("says the column changed when only the table's read fails, so that nothing repeats the change", async () => {
    const b = backend("list_dataset", "no active notebook");
    const error: unknown = await run(LISTING_ORDER, b.call).then(
      () => null,
      (e: unknown) => e,
    );
    expect(error).toBeInstanceOf(TableNotReadAgainError);
    expect(error).toMatchObject({
      command,
      readError: "no active notebook",
      message: "The column was changed, but the table could not be read again: no active notebook",
    });
    expect(b.calls.map(([name]) => name)).toEqual([command, "list_dataset"]);
  });
});

describe("reading the table again", () => {
  it("lists it in the screen's order and changes nothing", async () => {
    const b = backend();
    await expect(readTable("t1", { sort_col_key: "c2", descending: false }, b.call)).resolves.toEqual({
      columns: ["listed"],
    });
    expect(b.calls).toEqual([["list_dataset", { req: { instance_id: "t1", sort_col_key: "c2", descending: false } }]]);
  });
});
