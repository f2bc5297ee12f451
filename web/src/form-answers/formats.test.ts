import { describe, expect, it } from "vitest";
import { FormAnswersParseError, type FormAnswers, type FormAnswersFormat } from "./answers";
import { ANSWERS_FORMATS } from "./formats";

const FORMATS: FormAnswersFormat[] = ["json", "csv", "markdown"];

const answerSets: Array<{ name: string; answers: Array<[string, string]> }> = [
  { name: "no answers", answers: [] },
  { name: "plain text", answers: [["Name", "Ada Lovelace"], ["Age", "36"]] },
  { name: "commas and quotes", answers: [["Address, line 1", 'The "Old" House, 3 Main St'], ['"', '""']] },
  { name: "line breaks of every kind", answers: [["Notes", "one\ntwo\r\nthree\rfour\n"], ["\n", "\r\n"]] },
  { name: "a carriage return alone", answers: [["Return", "before\rafter"], ["\r", "\r"], ["end\r", "x\r"]] },
  { name: "pipes and backslashes", answers: [["a|b", "x | y \\| z"], ["path", "C:\\Users\\ada\\"], ["\\", "|"]] },
  { name: "non-ASCII text", answers: [["Prénom", "Zoë"], ["名前", "日本語 ✓"], ["emoji", "🦉 and 👩🏽‍💻"]] },
  { name: "white space at the edges", answers: [[" lead", "trail "], ["\ttab", "\u00a0nbsp\u2003"], ["  ", " "]] },
  { name: "empty names and values", answers: [["", ""], ["blank", ""]] },
  {
    name: "text that looks like markup",
    answers: [
      ["html", "<br> &amp; &#32; <b>bold</b> &lt;"],
      ["markdown", "| --- | **x** \\* `y`"],
      ["json", '{"a": [1, 2]} \\u0041 \\n'],
      ["csv", 'a,b\r\n"c"'],
    ],
  },
  { name: "control characters", answers: [["bell", "\u0007\u0000\u001b\u007f"], ["form", "\f\b\v"]] },
  { name: "names that are object keys", answers: [["__proto__", "x"], ["constructor", "y"], ["2", "two"], ["1", "one"]] },
];

describe.each(FORMATS)("%s answers", (format) => {
  const { write, read } = ANSWERS_FORMATS[format];

  it.each(answerSets)("read back equal: $name", ({ answers }) => {
    const text = write(new Map(answers));
    expect([...read(text)]).toEqual(answers);
  });

  it("reads its own text with CRLF line ends and a byte-order mark", () => {
    const answers: FormAnswers = new Map([["Name", "Ada"], ["Note", "two\nlines"]]);
    const text = "\uFEFF" + write(answers).replace(/\r?\n/g, "\r\n");
    if (format !== "csv") expect([...read(text)]).toEqual([...answers]);
    // In CSV a line break inside quotes is the value's own: CRLF there is read as written.
    else expect([...read(text)]).toEqual([["Name", "Ada"], ["Note", "two\r\nlines"]]);
  });
});

describe("the text of each format", () => {
  const answers: FormAnswers = new Map([["Name", "Ada"], ["Note", 'a, "b" | c\nd']]);

  it.each([
    { format: "json", text: '{\n  "Name": "Ada",\n  "Note": "a, \\"b\\" | c\\nd"\n}\n' },
    { format: "csv", text: 'field,value\r\nName,Ada\r\nNote,"a, ""b"" | c\nd"\r\n' },
    { format: "markdown", text: "| Field | Answer |\n| --- | --- |\n| Name | Ada |\n| Note | a, \"b\" \\| c<br>d |\n" },
  ] as const)("$format", ({ format, text }) => {
    expect(ANSWERS_FORMATS[format].write(answers)).toBe(text);
  });

  it("reads what a person may type in Markdown", () => {
    const text = "| Name | Answer |\n|:---|---:|\n|  Size  | 3\\*4 &gt; 11<br/>ok &#x41;&nbsp;|\n\n";
    expect([...ANSWERS_FORMATS.markdown.read(text)]).toEqual([["Size", "3*4 > 11\nok A\u00a0"]]);
  });
});

describe("a file that does not parse", () => {
  it.each([
    { format: "json", text: "", line: 1, detail: "expected one object, opening with '{'" },
    { format: "json", text: '{\n  "a": "1",\n  "b": 2\n}', line: 3, detail: 'the value of "b" is not text' },
    { format: "json", text: '{\n  "a": "1"\n  "b": "2"\n}', line: 3, detail: "expected a ',' or the closing '}'" },
    { format: "json", text: '{\n  "a": "one\ntwo"\n}', line: 2, detail: "a line break or control character inside a string" },
    { format: "json", text: '{\n\n  "a": "\\q"\n}', line: 3, detail: "an unknown escape in a string" },
    { format: "json", text: '{\n  "a": "open\n', line: 2, detail: "a line break or control character inside a string" },
    { format: "json", text: '{"a": "1",\n "a": "2"}', line: 2, detail: 'the field "a" appears twice' },
    { format: "json", text: '{"a": "1"}\n[]', line: 2, detail: "text after the closing '}'" },
    { format: "json", text: '["a"]', line: 1, detail: "expected one object, opening with '{'" },
    { format: "csv", text: "", line: 1, detail: 'the header "field,value" is missing' },
    { format: "csv", text: "field,value\r\na,b,c\r\n", line: 2, detail: "expected 2 fields (name and value), found 3" },
    { format: "csv", text: "field,value\na,1\nb\n", line: 3, detail: "expected 2 fields (name and value), found 1" },
    { format: "csv", text: 'field,value\na,"one\ntwo\n', line: 2, detail: "a quoted field is not closed" },
    { format: "csv", text: 'field,value\na,"x"y\n', line: 2, detail: "text after a closing quote" },
    { format: "csv", text: 'field,value\na,x"y\n', line: 2, detail: "a quote inside a field that is not quoted" },
    { format: "csv", text: "field,value\na,1\r\nb,2\r", line: 3, detail: "a carriage return outside quotes that ends no line" },
    { format: "csv", text: "field,value\na,1\na,2\n", line: 3, detail: 'the field "a" appears twice' },
    { format: "markdown", text: "", line: 1, detail: "expected the table's header row, a table row between '|' signs" },
    { format: "markdown", text: "# Answers\n| a | b |\n", line: 1, detail: "expected the table's header row, a table row between '|' signs" },
    { format: "markdown", text: "| Field | Answer |\n| a | b |\n", line: 2, detail: "expected the row of dashes under the header" },
    { format: "markdown", text: "| F | A |\n| --- | --- |\n| a | b | c |\n", line: 3, detail: "expected 2 cells (name and answer), found 3" },
    { format: "markdown", text: "| F | A |\n| --- | --- |\n| a | b \\|\n", line: 3, detail: "expected an answer row, a table row between '|' signs" },
    { format: "markdown", text: "| F | A |\n| --- | --- |\n| a | 1 |\n\n| b | 2 |\n", line: 4, detail: "expected an answer row, a table row between '|' signs" },
    { format: "markdown", text: "| F | A |\n| --- | --- |\n| a | 1 |\n| a | 2 |\n", line: 4, detail: 'the field "a" appears twice' },
  ] as const)("$format, line $line: $detail", ({ format, text, line, detail }) => {
    let error: unknown;
    try {
      ANSWERS_FORMATS[format].read(text);
    } catch (e) {
      error = e;
    }
    expect(error).toBeInstanceOf(FormAnswersParseError);
    expect(error).toMatchObject({ format, line, detail });
    const label = { json: "JSON", csv: "CSV", markdown: "Markdown" }[format];
    expect((error as Error).message).toBe(`The ${label} answers file cannot be read: line ${line}: ${detail}.`);
  });
});
