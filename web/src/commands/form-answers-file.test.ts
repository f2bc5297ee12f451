import { describe, expect, it } from "vitest";
import type { Invoke } from "./dropped-import";
import {
  readFormAnswersFile,
  ShownFormAnswers,
  UNREAD_FILE_KEPT_MESSAGE,
  writeFormAnswersFile,
} from "./form-answers-file";
import type { FormAnswersFormat } from "../form-answers/answers";

// A back end that keeps the files' text as the notebook would, and can be
// told to fail or to hold text of its own.
function notebook() {
  const files = new Map<string, string>();
  const calls: Array<[string, Record<string, unknown>]> = [];
  let failing: string | null = null;
  const call: Invoke = (name, args) => {
    const req = (args as { req: Record<string, unknown> }).req;
    calls.push([name, req]);
    if (failing !== null) return Promise.reject(failing);
    const key = `${req.page_id as string}.${req.format as string}`;
    if (name === "write_form_answers_file") {
      files.set(key, req.text as string);
      return Promise.resolve({ path: `attachments/${key}`, bytes: (req.text as string).length });
    }
    return Promise.resolve({ path: `attachments/${key}`, text: files.get(key) ?? null, max_bytes: 4194304 });
  };
  return { call, calls, files, fail: (error: string | null) => (failing = error) };
}

const answers = new Map([["Name", "Ada"], ["Note", "a, \"b\" | c\nd"]]);
// A file a person edited by hand, which no longer parses.
const edited = "field,value\nName,\"Ada\nNote,x\n";

describe.each(["json", "csv", "markdown"] as FormAnswersFormat[])("%s answers file", (format) => {
  it("writes the rendered text and reads it back equal", async () => {
    const nb = notebook();
    const written = await writeFormAnswersFile("p-1", { kind: "bundle" }, format, answers, nb.call);
    expect(written.path).toBe(`attachments/p-1.${format}`);
    expect(nb.calls[0]).toEqual([
      "write_form_answers_file",
      { page_id: "p-1", destination: { kind: "bundle" }, format, text: nb.files.get(`p-1.${format}`) },
    ]);
    const read = await readFormAnswersFile("p-1", { kind: "bundle" }, format, nb.call);
    expect(read).toEqual({ path: `attachments/p-1.${format}`, answers });
    expect(nb.calls[1]).toEqual(["read_form_answers_file", { page_id: "p-1", destination: { kind: "bundle" }, format }]);
  });

  it("reads no answers where there is no file", async () => {
    const nb = notebook();
    await expect(readFormAnswersFile("p-2", { kind: "external", folder: "/tmp/x" }, format, nb.call)).resolves.toEqual({
      path: `attachments/p-2.${format}`,
      answers: null,
    });
  });
});

describe("the answers shown", () => {
  it("are replaced by a file that reads and kept when a read fails", async () => {
    const nb = notebook();
    const shown = new ShownFormAnswers(nb.call);
    shown.answers = answers;
    expect(await shown.write("p-1", { kind: "bundle" }, "csv")).toBe(true);
    shown.answers = new Map([["Name", "changed"]]);
    expect(await shown.read("p-1", { kind: "bundle" }, "csv")).toBe(true);
    expect(shown.answers).toEqual(answers);
    expect(shown.error).toBeNull();

    nb.files.set("p-1.csv", "field,value\nName,\"Ada\nNote,x\n");
    expect(await shown.read("p-1", { kind: "bundle" }, "csv")).toBe(false);
    expect(shown.answers).toEqual(answers);
    expect(shown.error).toBe("The CSV answers file cannot be read: line 2: a quoted field is not closed.");

    nb.fail("internal: answers file io failed");
    expect(await shown.read("p-1", { kind: "bundle" }, "csv")).toBe(false);
    expect(shown.answers).toEqual(answers);
    expect(shown.error).toBe("internal: answers file io failed");
  });

  it.each([
    { why: "does not parse", fault: (nb: ReturnType<typeof notebook>) => nb.files.set("p-1.csv", edited) },
    { why: "the back end failed to read", fault: (nb: ReturnType<typeof notebook>) => nb.fail("internal: answers file io failed") },
  ])("never replace a file that $why unless the caller hands over answers", async ({ fault }) => {
    const nb = notebook();
    nb.files.set("p-1.csv", edited);
    const shown = new ShownFormAnswers(nb.call);
    fault(nb);
    expect(await shown.read("p-1", { kind: "bundle" }, "csv")).toBe(false);
    nb.fail(null);
    const writesBefore = nb.calls.filter(([name]) => name === "write_form_answers_file").length;

    expect(await shown.write("p-1", { kind: "bundle" }, "csv")).toBe(false);
    expect(shown.error).toBe(UNREAD_FILE_KEPT_MESSAGE);
    expect(nb.files.get("p-1.csv")).toBe(edited);
    expect(nb.calls.filter(([name]) => name === "write_form_answers_file")).toHaveLength(writesBefore);

    // Another file of the same page is written as usual.
    expect(await shown.write("p-1", { kind: "bundle" }, "json")).toBe(true);
    expect(await shown.write("p-1", { kind: "external", folder: "/tmp/x" }, "csv")).toBe(true);
    nb.files.set("p-1.csv", edited);

    // Answers handed over replace it, and the answers shown are then the file's.
    expect(await shown.write("p-1", { kind: "bundle" }, "csv", answers)).toBe(true);
    expect(shown.error).toBeNull();
    expect(shown.answers).toEqual(answers);
    expect(nb.files.get("p-1.csv")).not.toBe(edited);
    shown.answers = new Map([["Name", "changed"]]);
    expect(await shown.write("p-1", { kind: "bundle" }, "csv")).toBe(true);
    expect((await readFormAnswersFile("p-1", { kind: "bundle" }, "csv", nb.call)).answers).toEqual(shown.answers);
  });

  it("may replace a file that could not be read once a read of it succeeds", async () => {
    const nb = notebook();
    nb.files.set("p-1.markdown", "| F | A |\n| a | b |\n");
    const shown = new ShownFormAnswers(nb.call);
    expect(await shown.read("p-1", { kind: "bundle" }, "markdown")).toBe(false);
    nb.files.set("p-1.markdown", "| F | A |\n| --- | --- |\n| Name | Ada |\n");
    expect(await shown.read("p-1", { kind: "bundle" }, "markdown")).toBe(true);
    expect(await shown.write("p-1", { kind: "bundle" }, "markdown")).toBe(true);
    expect(nb.files.get("p-1.markdown")).toBe("| Field | Answer |\n| --- | --- |\n| Name | Ada |\n");
  });
});
