/**
 * The command client as the window's client sequence asks it, inside the
 * real page against the real back end: the imports of a dropped file, a
 * column command, the form answers file in each format, and the rich-text
 * link handler with the page's own opener.
 *
 * Loaded only when the shell marks the page as one under test
 * (`window.quillmarkTestPage`, set by a test build of the program while its
 * smoke sequence runs); a page in use never loads this module.
 */
import { errorMessage, invoke } from "../ipc";
import { attachRichTextLinks } from "../links/link-triggers";
import { addPhoto } from "./dropped-import";
import { readFormAnswersFile, writeFormAnswersFile } from "./form-answers-file";
import { addColumn } from "./table-columns";

const clientTestHooks = {
  invoke,
  errorMessage,
  addPhoto: (req: object) => addPhoto(req),
  addColumn: (req: Parameters<typeof addColumn>[0]) => addColumn(req),
  writeFormAnswersFile: (...args: Parameters<typeof writeFormAnswersFile>) => writeFormAnswersFile(...args),
  readFormAnswersFile: (...args: Parameters<typeof readFormAnswersFile>) => readFormAnswersFile(...args),
  attachRichTextLinks: (root: HTMLElement) => attachRichTextLinks(root),
};

declare global {
  interface Window {
    quillmarkClientTests?: typeof clientTestHooks;
  }
}

export function installClientTestHooks(): void {
  Object.defineProperty(window, "quillmarkClientTests", { value: Object.freeze(clientTestHooks) });
}
