#!/usr/bin/python3
"""Keys of the host blocklist (api-host/link_open/blocklist/hosts.sha256).

A host's key is the first 12 hexadecimal digits of the lower-case SHA-256
digest of its name as the link check looks it up: in its ASCII form, with its
ASCII letters in lower case, without a trailing dot and without empty labels.
The ASCII form is the one the link check reads from a link: a name of ASCII
characters without an "xn--" label as it is, any other through UTS #46 as
ICU does it (non-transitional, bidi and joiner rules checked, no STD3 rules,
no hyphen or length rules), so "bücher.example", "BÜCHER.EXAMPLE" and
"XN--BCHER-KVA.example" all give the key of "xn--bcher-kva.example". Such
names need ICU's Python binding (Debian's python3-icu, for /usr/bin/python3).
The list file holds one key a line, each line ending with a line feed,
sorted, without duplicates. The program stores only keys, never the names.

  blocklist.py key HOST...
      Prints the key of each host, one a line.

  blocklist.py merge [-o OUT] [--filter-list FILE]... [FILE]...
      Reads each FILE (standard input when none is given and no filter list):
      a line of exactly 12 lower-case hexadecimal digits is a key and is kept
      as it is, so an existing list can be merged in; any other line is a
      host name and becomes its key (a name the link check cannot read, or
      of one label, is refused); blank lines and lines starting with '#' are
      skipped. From each filter list (an adblock-style list) only the lines
      that are a whole host name the link check can read are taken. Writes
      the sorted keys without duplicates to OUT (standard output when not
      given).

The shipped list is made from the host lines of the malicious-URL list that
Debian's webext-ublock-origin-firefox package carries (see the README beside
the list for the package version):

  python3 scripts/blocklist.py merge \\
    --filter-list '/usr/share/mozilla/extensions/{ec8030f7-c20a-464f-9b0e-13a3a9e97384}/uBlock0@raymondhill.net/assets/thirdparties/urlhaus-filter/urlhaus-filter-online.txt' \\
    -o api-host/link_open/blocklist/hosts.sha256
"""

import argparse
import functools
import hashlib
import os
import re
import sys
import tempfile

KEY_LINE = re.compile(rb"[0-9a-f]{12}")
# A filter-list line that names a whole host: no path, no filter syntax.
WHOLE_HOST_LINE = re.compile(rb"[A-Za-z0-9_.-]+")


class InputError(Exception):
    pass


class MissingIcu(Exception):
    pass


# The UTS #46 options of the link check (api-host/link_open/web_host_idna.cc),
# and the errors it ignores there: those of the hyphen and length rules, which
# the URL standard does not apply to a browser's host.
@functools.cache
def uts46():
    try:
        import icu
    except ImportError:
        raise MissingIcu("a name in Unicode or with an 'xn--' label needs ICU's Python "
                         "binding (python3-icu, with /usr/bin/python3)") from None
    info = icu.IDNAInfo
    ignored = (info.ERROR_EMPTY_LABEL | info.ERROR_LABEL_TOO_LONG
               | info.ERROR_DOMAIN_NAME_TOO_LONG | info.ERROR_LEADING_HYPHEN
               | info.ERROR_TRAILING_HYPHEN | info.ERROR_HYPHEN_3_4)
    options = (icu.IDNA.CHECK_BIDI | icu.IDNA.CHECK_CONTEXTJ
               | icu.IDNA.CHECK_NONTRANSITIONAL_TO_ASCII)
    return icu.IDNA(options), info, ignored


def ascii_form(name: bytes, where: str) -> bytes:
    """The name as the link check reads it from a link: one of ASCII
    characters without an "xn--" label lower-cased, any other through UTS #46.
    Raises InputError for a name the link check reads as no host at all."""
    lower = name.lower()  # bytes.lower() changes ASCII letters only
    if name.isascii() and not (lower.startswith(b"xn--") or b".xn--" in lower):
        return lower
    try:
        text = name.decode("utf-8")
    except UnicodeDecodeError:
        raise InputError(f"{where}: a host name is UTF-8: {name!r}") from None
    idna, info_type, ignored = uts46()
    info = info_type()
    converted = str(idna.nameToASCII(text, info))
    if info.errors() & ~ignored or not converted.isascii():
        raise InputError(f"{where}: the link check reads no host in {name!r}")
    return converted.encode("ascii")


def normalise_host(name: bytes) -> bytes:
    """The name as the lookup hashes it: ASCII lower case, one trailing dot
    dropped, empty labels dropped."""
    name = name.lower()  # bytes.lower() changes ASCII letters only
    if name.endswith(b"."):
        name = name[:-1]
    return b".".join(label for label in name.split(b".") if label)


def host_key(name: bytes, where: str) -> bytes:
    host = normalise_host(ascii_form(name, where))
    if re.search(rb"\s", host):
        raise InputError(f"{where}: a host name holds no white space: {name!r}")
    if host.count(b".") == 0:
        # The lookup never tries a single label, so such a key could never hit.
        raise InputError(f"{where}: a host of one label is never looked up: {name!r}")
    return hashlib.sha256(host).hexdigest()[:12].encode()


def key_of_line(line: bytes, where: str) -> bytes:
    if KEY_LINE.fullmatch(line):
        return line
    return host_key(line, where)


def lines_of(data: bytes):
    for number, line in enumerate(data.split(b"\n"), start=1):
        yield number, line.rstrip(b"\r")


def keys_of_file(data: bytes, name: str):
    for number, line in lines_of(data):
        line = line.strip()
        if line and not line.startswith(b"#"):
            yield key_of_line(line, f"{name}:{number}")


def keys_of_filter_list(data: bytes, name: str):
    for number, line in lines_of(data):
        line = line.strip()
        # Rules, paths, single words and names the link check cannot read
        # are not whole hosts: left out.
        if WHOLE_HOST_LINE.fullmatch(line):
            try:
                yield key_of_line(line, f"{name}:{number}")
            except InputError:
                pass


def read_input(path: str) -> bytes:
    if path == "-":
        return sys.stdin.buffer.read()
    with open(path, "rb") as f:
        return f.read()


def write_output(path, data: bytes) -> None:
    if path is None:
        sys.stdout.buffer.write(data)
        return
    # Written beside the target and renamed over it: a failed run leaves the
    # old list in place.
    folder = os.path.dirname(os.path.abspath(path))
    fd, temp = tempfile.mkstemp(dir=folder, prefix=".blocklist-")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.chmod(temp, 0o644)
        os.replace(temp, path)
    except BaseException:
        os.unlink(temp)
        raise


def merge(args) -> None:
    files = args.files or ([] if args.filter_list else ["-"])
    keys = set()
    for path in args.filter_list:
        keys.update(keys_of_filter_list(read_input(path), path))
    for path in files:
        keys.update(keys_of_file(read_input(path), path))
    write_output(args.output, b"".join(key + b"\n" for key in sorted(keys)))


def main() -> int:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    key = commands.add_parser("key", help="print the key of each host")
    key.add_argument("hosts", nargs="+")
    merge_cmd = commands.add_parser("merge", help="write a sorted list of keys")
    merge_cmd.add_argument("-o", "--output")
    merge_cmd.add_argument("--filter-list", action="append", default=[])
    merge_cmd.add_argument("files", nargs="*")
    args = parser.parse_args()
    try:
        if args.command == "key":
            for host in args.hosts:
                print(host_key(os.fsencode(host), "key").decode())
        else:
            merge(args)
    except (InputError, MissingIcu, OSError) as e:
        print(f"blocklist.py: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
