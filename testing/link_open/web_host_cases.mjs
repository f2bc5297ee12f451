// The host Node's URL parser (the WHATWG URL standard) reads in each link of
// a table of web links, written as the table itself is written:
//
//   node testing/link_open/web_host_cases.mjs testing/link_open/web_host_cases.json
//
// prints the table with every "host" as Node reads it (null where it refuses
// the link). The tests of the link policy and of the front end's link check
// compare their own readings with the checked-in table, and check that Node
// still reads it so; run this with "> web_host_cases.json" to refresh it after
// adding links.
import { readFileSync } from "node:fs";

const rows = JSON.parse(readFileSync(process.argv[2], "utf8"));

/** JSON text with every character outside printable ASCII as a \u escape. */
function asciiJson(value) {
  return JSON.stringify(value).replace(
    /[^\x20-\x7e]/g,
    (c) => "\\u" + c.charCodeAt(0).toString(16).padStart(4, "0"),
  );
}

function hostOf(href) {
  try {
    return new URL(href).hostname;
  } catch {
    return null;
  }
}

const lines = rows.map(({ href }) => `{"href": ${asciiJson(href)}, "host": ${asciiJson(hostOf(href))}}`);
process.stdout.write(`[\n${lines.join(",\n")}\n]\n`);
