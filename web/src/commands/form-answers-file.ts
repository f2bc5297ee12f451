/**
 * A form's answers kept in a text file, through `write_form_answers_file`
 * and `read_form_answers_file`. The back end stores and returns the text as
 * it is; the page renders the answers in the chosen format on writing and
 * parses them again on reading.
 *
 * `ShownFormAnswers` is what a form screen holds: the answers it shows and
 * the last error. A read that fails, in the back end or because the file
 * does not parse, leaves the answers shown as they were, and the file as it
 * is: a save of the answers shown does not replace a file that could not be
 * read (a person may have edited it by hand) until a read of it succeeds or
 * the caller hands over the answers to write.
 */
import { errorMessage, invoke } from "../ipc";
import type { FormAnswers, FormAnswersFormat } from "../form-answers/answers";
import { ANSWERS_FORMATS } from "../form-answers/formats";
import type { Invoke } from "./dropped-import";

/** Where the file lives: the notebook's attachments, or a folder the user chose. */
export type FormFileDestination = { kind: "bundle" } | { kind: "external"; folder: string };

export interface FormAnswersWritten {
  path: string;
  bytes: number;
}

export interface FormAnswersRead {
  path: string;
  /** Null when there is no file yet. */
  answers: FormAnswers | null;
}

export async function writeFormAnswersFile(
  pageId: string,
  destination: FormFileDestination,
  format: FormAnswersFormat,
  answers: FormAnswers,
  call: Invoke = invoke,
): Promise<FormAnswersWritten> {
  const text = ANSWERS_FORMATS[format].write(answers);
  const req = { page_id: pageId, destination, format, text };
  return (await call("write_form_answers_file", { req })) as FormAnswersWritten;
}

/** Rejects with the command's error, or with `FormAnswersParseError` for a file that does not parse. */
export async function readFormAnswersFile(
  pageId: string,
  destination: FormFileDestination,
  format: FormAnswersFormat,
  call: Invoke = invoke,
): Promise<FormAnswersRead> {
  const req = { page_id: pageId, destination, format };
  const reply = (await call("read_form_answers_file", { req })) as { path: string; text: string | null };
  const answers = reply.text === null ? null : ANSWERS_FORMATS[format].read(reply.text);
  return { path: reply.path, answers };
}

/** Said when a save would replace a file whose last read failed. */
export const UNREAD_FILE_KEPT_MESSAGE =
  "The answers file could not be read, so it was left as it is. Read it again, or save answers chosen for it.";

/** One file: the same page, destination and format name the same file. */
function fileKey(pageId: string, destination: FormFileDestination, format: FormAnswersFormat): string {
  const folder = destination.kind === "external" ? destination.folder : "";
  return JSON.stringify([pageId, destination.kind, folder, format]);
}

export class ShownFormAnswers {
  answers: FormAnswers | null = null;
  /** What the last read or write failed with; null after a success. */
  error: string | null = null;
  /** The files whose last read failed; a save of the answers shown leaves them alone. */
  private readonly unreadable = new Set<string>();

  constructor(private readonly call: Invoke = invoke) {}

  /** Reads the file; true when the answers shown are now the file's. */
  async read(pageId: string, destination: FormFileDestination, format: FormAnswersFormat): Promise<boolean> {
    const key = fileKey(pageId, destination, format);
    try {
      const read = await readFormAnswersFile(pageId, destination, format, this.call);
      this.answers = read.answers;
      this.error = null;
      this.unreadable.delete(key);
      return true;
    } catch (error) {
      this.error = errorMessage(error);
      this.unreadable.add(key);
      return false;
    }
  }

  /**
   * Writes `answers`, or without them the answers shown; true when the file
   * now holds them. Without `answers`, a file whose last read failed is not
   * written (UNREAD_FILE_KEPT_MESSAGE).
   */
  async write(
    pageId: string,
    destination: FormFileDestination,
    format: FormAnswersFormat,
    answers?: FormAnswers,
  ): Promise<boolean> {
    const key = fileKey(pageId, destination, format);
    if (answers === undefined && this.unreadable.has(key)) {
      this.error = UNREAD_FILE_KEPT_MESSAGE;
      return false;
    }
    const written = answers ?? this.answers ?? new Map();
    try {
      await writeFormAnswersFile(pageId, destination, format, written, this.call);
      this.answers = written;
      this.error = null;
      this.unreadable.delete(key);
      return true;
    } catch (error) {
      this.error = errorMessage(error);
      return false;
    }
  }
}
