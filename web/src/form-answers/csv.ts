/**
 * Form answers as CSV (RFC 4180): a header record, then one record a field
 * with its name and its value, records ending in CRLF.
 *
 *   field,value
 *   Name,Ada
 *   Note,"first line
 *   second, with ""quotes"""
 *
 * A field that holds a comma, a quote or a line break is quoted, its quotes
 * doubled. The reader takes CRLF or LF between records and any two-field
 * header (a spreadsheet may rename the columns).
 */
import { addAnswer, FormAnswersParseError, lineAt, withoutByteOrderMark, type FormAnswers } from "./answers";

export const CSV_HEADER = "field,value";
const NEEDS_QUOTES = /[",\r\n]/;

function csvField(text: string): string {
  return NEEDS_QUOTES.test(text) ? `"${text.replaceAll('"', '""')}"` : text;
}

export function writeCsvAnswers(answers: FormAnswers): string {
  const records = [CSV_HEADER];
  for (const [name, value] of answers) records.push(`${csvField(name)},${csvField(value)}`);
  return records.map((record) => `${record}\r\n`).join("");
}

interface CsvRecord {
  fields: string[];
  start: number; // index of the record's first character
}

/** The records of `text`; a final line break ends the last record, it does not start one. */
function csvRecords(text: string): CsvRecord[] {
  const fail = (detail: string, at: number): never => {
    throw new FormAnswersParseError("csv", lineAt(text, at), detail);
  };
  const records: CsvRecord[] = [];
  let i = 0;
  while (i < text.length) {
    const start = i;
    const fields: string[] = [];
    for (;;) {
      let field = "";
      if (text[i] === '"') {
        const open = i++;
        for (;;) {
          if (i >= text.length) fail("a quoted field is not closed", open);
          if (text[i] === '"') {
            if (text[i + 1] === '"') {
              field += '"';
              i += 2;
              continue;
            }
            i++;
            break;
          }
          field += text[i++];
        }
        const next = text[i];
        if (next !== undefined && next !== "," && next !== "\r" && next !== "\n") {
          fail("text after a closing quote", i);
        }
      } else {
        while (i < text.length && text[i] !== "," && text[i] !== "\r" && text[i] !== "\n") {
          if (text[i] === '"') fail("a quote inside a field that is not quoted", i);
          field += text[i++];
        }
      }
      fields.push(field);
      if (text[i] === ",") {
        i++;
        continue;
      }
      break;
    }
    if (text[i] === "\r") {
      if (text[i + 1] !== "\n") fail("a carriage return outside quotes that ends no line", i);
      i++;
    }
    if (text[i] === "\n") i++;
    records.push({ fields, start });
  }
  return records;
}

export function readCsvAnswers(text: string): FormAnswers {
  const body = withoutByteOrderMark(text);
  const records = csvRecords(body);
  // Blank lines at the end are an editor's, not records.
  while (records.length > 1 && records.at(-1)!.fields.join("") === "" && records.at(-1)!.fields.length === 1) {
    records.pop();
  }
  const fail = (detail: string, at: number): never => {
    throw new FormAnswersParseError("csv", lineAt(body, at), detail);
  };
  if (records.length === 0) fail(`the header "${CSV_HEADER}" is missing`, 0);
  const answers: FormAnswers = new Map();
  for (const [n, record] of records.entries()) {
    if (record.fields.length !== 2) {
      fail(`expected 2 fields (name and value), found ${record.fields.length}`, record.start);
    }
    if (n === 0) continue; // the header
    const [name, value] = record.fields as [string, string];
    addAnswer(answers, name, value, (detail) => fail(detail, record.start));
  }
  return answers;
}
