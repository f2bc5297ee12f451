/**
 * Form answers as a Markdown table of two columns, one row a field:
 *
 *   | Field | Answer |
 *   | --- | --- |
 *   | Name | Ada |
 *   | Note | first line<br>second \| with a pipe |
 *
 * A cell is one line, and Markdown trims it and reads '|', '\', '<' and '&'
 * itself, so each cell is written in the forms Markdown shows as the text:
 * '\' and '|' escaped with '\', '&' and '<' as entities, a line feed as
 * "<br>", and a carriage return, any other control character and white
 * space at either end as numeric entities. The reader undoes exactly that,
 * and also takes what a person may type: any '\'-escaped punctuation,
 * "<br/>", and the common named entities.
 */
import { addAnswer, FormAnswersParseError, withoutByteOrderMark, type FormAnswers } from "./answers";

export const MARKDOWN_HEADER = "| Field | Answer |";
export const MARKDOWN_SEPARATOR = "| --- | --- |";

const CONTROL = /[\u0000-\u0009\u000b-\u001f\u007f]/g;
const EDGE_SPACE = /^\s|\s$/;

function entity(char: string): string {
  return `&#${char.codePointAt(0)};`;
}

function markdownCell(text: string): string {
  let cell = text
    .replaceAll("&", "&amp;")
    .replaceAll("<", "&lt;")
    .replaceAll("\\", "\\\\")
    .replaceAll("|", "\\|")
    .replaceAll(CONTROL, entity)
    .replaceAll("\n", "<br>");
  // Markdown trims a cell: white space at either end goes as an entity.
  if (EDGE_SPACE.test(cell)) {
    const chars = [...cell];
    let first = 0;
    while (first < chars.length && /\s/.test(chars[first]!)) chars[first] = entity(chars[first++]!);
    let last = chars.length - 1;
    while (last > first && /\s/.test(chars[last]!)) chars[last] = entity(chars[last--]!);
    cell = chars.join("");
  }
  return cell;
}

export function writeMarkdownAnswers(answers: FormAnswers): string {
  const rows = [MARKDOWN_HEADER, MARKDOWN_SEPARATOR];
  for (const [name, value] of answers) rows.push(`| ${markdownCell(name)} | ${markdownCell(value)} |`);
  return rows.map((row) => `${row}\n`).join("");
}

const NAMED_ENTITIES: Readonly<Record<string, string>> = {
  amp: "&",
  lt: "<",
  gt: ">",
  quot: '"',
  apos: "'",
  nbsp: "\u00a0",
};
const ASCII_PUNCTUATION = /^[!-/:-@[-`{-~]$/;
// A '\' escape, a line break tag, or an entity.
const CELL_TOKEN = /\\(.)|<br\s*\/?>|&(#[0-9]{1,7}|#[xX][0-9a-fA-F]{1,6}|[a-zA-Z]+);/gsu;

function decodeEntity(body: string): string | null {
  if (body.startsWith("#x") || body.startsWith("#X")) return codePoint(parseInt(body.slice(2), 16));
  if (body.startsWith("#")) return codePoint(parseInt(body.slice(1), 10));
  return NAMED_ENTITIES[body] ?? null;
}

function codePoint(n: number): string | null {
  return n <= 0x10ffff && !(n >= 0xd800 && n <= 0xdfff) ? String.fromCodePoint(n) : null;
}

function decodeCell(cell: string): string {
  return cell.replace(CELL_TOKEN, (token: string, escaped?: string, body?: string) => {
    if (escaped !== undefined) return ASCII_PUNCTUATION.test(escaped) ? escaped : token;
    if (body !== undefined) return decodeEntity(body) ?? token;
    return "\n";
  });
}

/**
 * The cells of a table row, split at every '|' that no '\\' escapes (the
 * escapes are kept, for `decodeCell`); null when the line is not a row.
 */
function rowCells(line: string): string[] | null {
  const row = line.trim();
  if (!row.startsWith("|")) return null;
  const cells: string[] = [];
  let cell = "";
  let closed = false;
  for (let i = 1; i < row.length; i++) {
    closed = false;
    if (row[i] === "\\" && i + 1 < row.length) {
      cell += row[i]! + row[i + 1]!;
      i++;
    } else if (row[i] === "|") {
      cells.push(cell);
      cell = "";
      closed = true;
    } else {
      cell += row[i];
    }
  }
  if (!closed) return null;
  return cells.map((c) => c.replace(/^[ \t]+|[ \t]+$/g, ""));
}

const SEPARATOR_CELL = /^:?-+:?$/;

export function readMarkdownAnswers(text: string): FormAnswers {
  const lines = withoutByteOrderMark(text).split("\n").map((line) => line.replace(/\r$/, ""));
  while (lines.length > 0 && lines[lines.length - 1]!.trim() === "") lines.pop();
  const fail = (line: number, detail: string): never => {
    throw new FormAnswersParseError("markdown", line, detail);
  };
  const twoCells = (n: number, what: string): string[] => {
    const cells = rowCells(lines[n] ?? "");
    if (cells === null) fail(n + 1, `expected ${what}, a table row between '|' signs`);
    if (cells!.length !== 2) fail(n + 1, `expected 2 cells (name and answer), found ${cells!.length}`);
    return cells!;
  };
  twoCells(0, "the table's header row");
  if (!twoCells(1, "the row under the header").every((cell) => SEPARATOR_CELL.test(cell))) {
    fail(2, "expected the row of dashes under the header");
  }
  const answers: FormAnswers = new Map();
  for (let n = 2; n < lines.length; n++) {
    const [name, value] = twoCells(n, "an answer row") as [string, string];
    addAnswer(answers, decodeCell(name), decodeCell(value), (detail) => fail(n + 1, detail));
  }
  return answers;
}
