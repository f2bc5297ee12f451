#!/usr/bin/env python3
"""Writes headers.bin: the two tar header blocks of the sidecar the tests
build from the nodes of hostile.py (manifest.json of 244 bytes, nodes.jsonl of
426 bytes), laid out field by field from the sidecar's header table rather
than by any tar library.

    golden_headers.py OUT_FILE
"""
import sys


def octal(value, width):
    return b"%0*o\0" % (width - 1, value)


def header(name, size):
    block = bytearray(512)
    block[0:len(name)] = name
    block[100:108] = octal(0o644, 8)
    block[108:116] = octal(0, 8)
    block[116:124] = octal(0, 8)
    block[124:136] = octal(size, 12)
    block[136:148] = octal(0, 12)
    block[148:156] = b" " * 8
    block[156:157] = b"0"
    block[257:263] = b"ustar "
    block[263:265] = b" \0"
    block[148:156] = octal(sum(block), 8)
    return bytes(block)


with open(sys.argv[1], "wb") as f:
    f.write(header(b"manifest.json", 244) + header(b"nodes.jsonl", 426))
