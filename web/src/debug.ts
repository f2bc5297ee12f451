/**
 * Debug lines: one named event and its fields on the page's console, at
 * debug level, for a developer watching the web inspector. Fields carry
 * short words (a reason, a scheme, a host), never a whole link: a link may
 * hold a path, a query or an address that is nobody else's business.
 */
export function debugLine(name: string, fields: Readonly<Record<string, string>> = {}): void {
  console.debug(name, fields);
}
