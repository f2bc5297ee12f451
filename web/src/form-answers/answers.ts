/**
 * A form's answers as the page keeps them in a text file: field name →
 * value, in the form's order, both plain text. Three formats render them,
 * each a lossless round trip of any names and values (commas, quotes,
 * pipes, line breaks, non-ASCII text): JSON, CSV and Markdown. A reader
 * that meets text it cannot take answers `FormAnswersParseError`, naming
 * the format and the line.
 */

/** Field name → value, in the order the form shows them. */
export type FormAnswers = Map<string, string>;

export type FormAnswersFormat = "json" | "csv" | "markdown";

const FORMAT_LABELS: Readonly<Record<FormAnswersFormat, string>> = {
  json: "JSON",
  csv: "CSV",
  markdown: "Markdown",
};

export class FormAnswersParseError extends Error {
  constructor(
    readonly format: FormAnswersFormat,
    readonly line: number,
    readonly detail: string,
  ) {
    super(`The ${FORMAT_LABELS[format]} answers file cannot be read: line ${line}: ${detail}.`);
    this.name = "FormAnswersParseError";
  }
}

/** The 1-based line of `text` that holds the character at `index`. */
export function lineAt(text: string, index: number): number {
  let line = 1;
  for (let i = 0; i < index && i < text.length; i++) if (text[i] === "\n") line++;
  return line;
}

/**
 * Adds one answer while reading, refusing a name read before: a file with
 * two values for one field has no single meaning.
 */
export function addAnswer(
  answers: FormAnswers,
  name: string,
  value: string,
  fail: (detail: string) => never,
): void {
  if (answers.has(name)) fail(`the field ${JSON.stringify(name)} appears twice`);
  answers.set(name, value);
}

/** Text without a leading byte-order mark, which editors may add. */
export function withoutByteOrderMark(text: string): string {
  return text.startsWith("\uFEFF") ? text.slice(1) : text;
}
