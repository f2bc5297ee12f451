/** One writer and one reader for each format of a form's answers file. */
import type { FormAnswers, FormAnswersFormat } from "./answers";
import { readCsvAnswers, writeCsvAnswers } from "./csv";
import { readJsonAnswers, writeJsonAnswers } from "./json";
import { readMarkdownAnswers, writeMarkdownAnswers } from "./markdown";

export interface AnswersFormat {
  write(answers: FormAnswers): string;
  /** Throws `FormAnswersParseError` for text that is not of the format. */
  read(text: string): FormAnswers;
}

export const ANSWERS_FORMATS: Readonly<Record<FormAnswersFormat, AnswersFormat>> = {
  json: { write: writeJsonAnswers, read: readJsonAnswers },
  csv: { write: writeCsvAnswers, read: readCsvAnswers },
  markdown: { write: writeMarkdownAnswers, read: readMarkdownAnswers },
};
