#!/usr/bin/env python3
"""Table files as other programs write them, with what those programs read
back from them, for the table readers' tests.

    table_material.py OUT_DIR

writes into OUT_DIR:
  - CSV from python's csv module: the excel dialect (CRLF, quoted line
    breaks, doubled quotes), excel-tab as a spreadsheet copies, and
    QUOTE_ALL with ';' after a byte-order mark as office suites export;
  - CSV and tab-separated text from the sqlite3 shell (.mode csv, .mode tabs);
  - a JSON array from the sqlite3 shell (.mode json) and its JSON lines
    (jq -c '.[]');
  - CSV and a JSON line holding bytes that are not UTF-8;
and cases.json, which lists them: for each CSV file its records as python's
csv.reader reads them (blank records left out, every field trimmed of space,
tab, LF, FF and CR as the table reader trims), for each JSON pair its two
files, and for the JSON line the text bytes.decode('utf-8', 'replace')
gives.
"""
import csv
import io
import json
import os
import subprocess
import sys

BLANKS = " \t\n\f\r"

HEADER = ["name", "note", "amount", "when"]
ROWS = [
    ["Ada", 'says "hi"', "3", "2024-01-31"],
    ["  padded  ", "line one\nline two", "2.50", ""],
    ["Zo\u00eb, the second", "tab\there", "-7", "2024-02-29 10:00"],
    ["", '""', "", "2024-03-01T09:00"],
    ["   ", "caf\u00e9;bar", "1e3", "2024-04-01"],
    ['"quoted" rest', "\u00a0nbsp\u00a0", "+4", "2024-05-05"],
]

SQLITE_TABLE = """
CREATE TABLE t(name TEXT, note TEXT, qty INTEGER, price REAL, flag TEXT, day TEXT);
INSERT INTO t VALUES
  ('Ada', 'likes "quotes", commas', 3, 2.5, 'TRUE', '2024-01-31'),
  ('  Bob  ', 'two' || char(10) || 'lines', 10, 0.1, 'false', '2024-02-29 10:00'),
  ('Zo' || char(235), '', NULL, -1.25, 'true', '2024-03-01T08:30'),
  ('"quoted" rest', 'semi;colon', 7, 1e-3, 'FALSE', '2024-12-24'),
  ('tab' || char(9) || 'in', 'back\\slash', -2, 1e20, 'true', '2024-06-30');
"""
# Tab-separated output quotes nothing: only rows without tabs and line breaks.
PLAIN_ROWS = "WHERE instr(name || note, char(9)) = 0 AND instr(name || note, char(10)) = 0"

LOSSY_BYTES = (
    b"name,raw\n"
    b"a,x\xffy\n"
    b"b,\xe2\x82\n"
    b"c,\xed\xa0\x80z\n"
    b"d,\xc0\xaf\n"
    b"e,\xf4\x90\x80\x80\n"
    b"f,\xf0\x9f\x98\n"
    b'g,"q\x80\x80"\n'
    b"h,caf\xc3\xa9\xe0\xa0\n"
)
LOSSY_JSON_LINE = b'{"k": "x\xffy\xe2\x82 \xed\xb0\x80"}'


def records(text, **dialect):
    out = []
    for record in csv.reader(io.StringIO(text, newline=""), **dialect):
        if record:
            out.append([field.strip(BLANKS) for field in record])
    return out


def write_python_csv(out_dir, name, encoding, **writer):
    buffer = io.StringIO(newline="")
    csv.writer(buffer, **writer).writerows([HEADER] + ROWS)
    with open(os.path.join(out_dir, name), "w", encoding=encoding, newline="") as f:
        f.write(buffer.getvalue())
    return name


def read_back(out_dir, name, encoding="utf-8", **dialect):
    with open(os.path.join(out_dir, name), encoding=encoding, newline="") as f:
        return {"file": name, "records": records(f.read(), **dialect)}


def sqlite_output(out_dir, name, mode, query):
    path = os.path.join(out_dir, name)
    script = f"{SQLITE_TABLE}\n.headers on\n.mode {mode}\n.output {path}\n{query};\n"
    subprocess.run(["sqlite3", ":memory:"], input=script.encode(), check=True)
    return name


def main():
    out_dir = sys.argv[1]
    cases = {"csv": [], "json": [], "json_lines_lossy": []}

    cases["csv"].append(read_back(out_dir, write_python_csv(out_dir, "excel.csv", "utf-8"),
                                  dialect="excel"))
    for name, terminator in (("excel_tab.tsv", "\r\n"), ("copied.tsv", "\n")):
        write_python_csv(out_dir, name, "utf-8", dialect="excel-tab", lineterminator=terminator)
        cases["csv"].append(read_back(out_dir, name, dialect="excel-tab"))
    write_python_csv(out_dir, "office.csv", "utf-8-sig", delimiter=";", quoting=csv.QUOTE_ALL)
    cases["csv"].append(read_back(out_dir, "office.csv", "utf-8-sig", delimiter=";"))

    sqlite_output(out_dir, "sqlite.csv", "csv", "SELECT * FROM t")
    cases["csv"].append(read_back(out_dir, "sqlite.csv", dialect="excel"))
    sqlite_output(out_dir, "sqlite.tsv", "tabs", f"SELECT * FROM t {PLAIN_ROWS}")
    cases["csv"].append(read_back(out_dir, "sqlite.tsv", dialect="excel-tab"))

    array = sqlite_output(out_dir, "sqlite.json", "json", "SELECT * FROM t")
    with open(os.path.join(out_dir, "sqlite.jsonl"), "wb") as lines:
        subprocess.run(["jq", "-c", ".[]", os.path.join(out_dir, array)], stdout=lines, check=True)
    cases["json"].append({"array": array, "lines": "sqlite.jsonl",
                          "columns": ["name", "note", "qty", "price", "flag", "day"]})

    with open(os.path.join(out_dir, "lossy.csv"), "wb") as f:
        f.write(LOSSY_BYTES)
    cases["csv"].append({"file": "lossy.csv",
                         "records": records(LOSSY_BYTES.decode("utf-8", "replace"))})
    with open(os.path.join(out_dir, "lossy.jsonl"), "wb") as f:
        f.write(LOSSY_JSON_LINE)
    cases["json_lines_lossy"].append(
        {"file": "lossy.jsonl", "column": "k",
         "value": json.loads(LOSSY_JSON_LINE.decode("utf-8", "replace"))["k"]})

    with open(os.path.join(out_dir, "cases.json"), "w", encoding="utf-8") as f:
        json.dump(cases, f, indent=1)


if __name__ == "__main__":
    main()
