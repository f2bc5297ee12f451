/**
 * The link code as the window's smoke sequence asks it, inside the real page
 * (WebKitGTK, with its own URL parser and IDNA tables): both case tables'
 * answers, and one link opened the way an editor opens it, through
 * `open_external_link`.
 *
 * Loaded only when the shell marks the page as one under test
 * (`window.quillmarkTestPage`, set by a test build of the program while its
 * smoke sequence runs); a page in use never loads this module.
 */
import { runLinkCaseTables } from "./link-cases";
import { openCheckedLink } from "./link-open";

export interface LinkTestHooks {
  /** Both case tables' answers in this engine, as JSON text. */
  runLinkCaseTables(): string;
  /** The page's own `openCheckedLink`, over its bridge, notices and shipped list. */
  openCheckedLink(href: unknown): Promise<void>;
}

declare global {
  interface Window {
    quillmarkTestPage?: boolean;
    quillmarkLinkTests?: LinkTestHooks;
  }
}

export function installLinkTestHooks(): void {
  const hooks: LinkTestHooks = {
    runLinkCaseTables,
    openCheckedLink: (href) => openCheckedLink(href),
  };
  Object.defineProperty(window, "quillmarkLinkTests", { value: Object.freeze(hooks) });
}
