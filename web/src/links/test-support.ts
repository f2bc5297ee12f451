/// <reference types="node" />
/**
 * Outside checks for the link tests, run under Node: the system's sha256sum,
 * the project's own list maker (scripts/blocklist.py), and the checked-in
 * list file read straight from disk.
 */
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

const sourceDir = fileURLToPath(new URL("../../../", import.meta.url));

/** `printf %s NAME | sha256sum | cut -c1-12`: the key of `name`'s UTF-8 bytes. */
export function sha256sumKey(name: string): string {
  return execFileSync("sha256sum", { input: Buffer.from(name, "utf8") }).toString("ascii").slice(0, 12);
}

/**
 * The key list scripts/blocklist.py makes of `lines` (host names or keys), run
 * by Debian's Python, which has ICU's binding for international names.
 */
export function scriptKeyList(lines: readonly string[]): string {
  const input = lines.map((line) => `${line}\n`).join("");
  return execFileSync("/usr/bin/python3", [`${sourceDir}scripts/blocklist.py`, "merge"], { input }).toString("utf8");
}

/** The shipped list file as it is on disk. */
export function shippedListFile(): string {
  return readFileSync(`${sourceDir}api-host/link_open/blocklist/hosts.sha256`, "utf8");
}

/** A web link and the host Node's URL parser reads in it (null: it refuses the link). */
export interface WebHostCase {
  href: string;
  host: string | null;
}

/**
 * The table of web links the back end's host reader is checked against
 * (testing/link_open/web_host_cases.json, written by Node).
 */
export function webHostCases(): WebHostCase[] {
  return JSON.parse(readFileSync(`${sourceDir}testing/link_open/web_host_cases.json`, "utf8")) as WebHostCase[];
}
