/**
 * Form answers as a JSON object of text values, one field a line:
 *
 *   {
 *     "Name": "Ada",
 *     "Note": "first line\nsecond"
 *   }
 *
 * The reader scans the object itself, so that it can name the line of a
 * fault (the engines' own parsers say where in different ways, or not at
 * all) and keep the file's order and every name, "__proto__" included; each
 * string is decoded by `JSON.parse`, so escapes mean what JSON says.
 */
import { addAnswer, FormAnswersParseError, lineAt, withoutByteOrderMark, type FormAnswers } from "./answers";

export function writeJsonAnswers(answers: FormAnswers): string {
  if (answers.size === 0) return "{}\n";
  const lines = [...answers].map(([name, value]) => `  ${JSON.stringify(name)}: ${JSON.stringify(value)}`);
  return `{\n${lines.join(",\n")}\n}\n`;
}

const WHITE_SPACE = new Set([" ", "\t", "\n", "\r"]);
const SIMPLE_ESCAPES = new Set(['"', "\\", "/", "b", "f", "n", "r", "t"]);
const HEX4 = /^[0-9a-fA-F]{4}$/;

class JsonAnswersReader {
  #pos = 0;
  constructor(private readonly text: string) {}

  read(): FormAnswers {
    const answers: FormAnswers = new Map();
    this.#skipSpace();
    this.#expect("{", "one object, opening with '{'");
    this.#skipSpace();
    if (this.#peek() === "}") {
      this.#pos++;
    } else {
      for (;;) {
        const nameAt = this.#pos;
        const name = this.#string("a field name in double quotes");
        this.#skipSpace();
        this.#expect(":", "a ':' after the field name");
        this.#skipSpace();
        if (this.#peek() !== '"') this.#fail(`the value of ${JSON.stringify(name)} is not text`);
        const value = this.#string("a text value");
        addAnswer(answers, name, value, (detail) => this.#fail(detail, nameAt));
        this.#skipSpace();
        if (this.#peek() === ",") {
          this.#pos++;
          this.#skipSpace();
          continue;
        }
        this.#expect("}", "a ',' or the closing '}'");
        break;
      }
    }
    this.#skipSpace();
    if (this.#pos < this.text.length) this.#fail("text after the closing '}'");
    return answers;
  }

  #peek(): string | undefined {
    return this.text[this.#pos];
  }

  #skipSpace(): void {
    while (WHITE_SPACE.has(this.text[this.#pos] ?? "")) this.#pos++;
  }

  #expect(char: string, wanted: string): void {
    if (this.#peek() !== char) this.#fail(`expected ${wanted}`);
    this.#pos++;
  }

  /** A JSON string token at the position, decoded. */
  #string(wanted: string): string {
    const start = this.#pos;
    if (this.#peek() !== '"') this.#fail(`expected ${wanted}`);
    for (let i = start + 1; i < this.text.length; i++) {
      const c = this.text[i]!;
      if (c === '"') {
        this.#pos = i + 1;
        return JSON.parse(this.text.slice(start, i + 1)) as string;
      }
      if (c.charCodeAt(0) < 0x20) this.#fail("a line break or control character inside a string", i);
      if (c === "\\") {
        const e = this.text[i + 1] ?? "";
        if (e === "u" && HEX4.test(this.text.slice(i + 2, i + 6))) {
          i += 5;
        } else if (SIMPLE_ESCAPES.has(e)) {
          i += 1;
        } else {
          this.#fail("an unknown escape in a string", i);
        }
      }
    }
    return this.#fail("a string is not closed", start);
  }

  #fail(detail: string, at = this.#pos): never {
    throw new FormAnswersParseError("json", lineAt(this.text, at), detail);
  }
}

export function readJsonAnswers(text: string): FormAnswers {
  return new JsonAnswersReader(withoutByteOrderMark(text)).read();
}
