#!/usr/bin/env python3
"""Writes node archive sidecars as another program would make them, each with
one thing wrong (or one unusual thing right), for the verifier's tests and as
seeds of its fuzz target.

    hostile.py OUT_DIR

Every file is written with Python's own tarfile, gzip and zipfile modules and
its json module, so nothing here shares code with the program's writer. The
tests hold the expected outcome of each file by its name.
"""
import gzip
import hashlib
import io
import json
import os
import sys
import tarfile
import zipfile

ROOT = "0190a0c0-0000-7000-8000-000000000001"
CHILD = "0190a0c0-0000-7000-8000-000000000002"


def line(node_id, parent, name, position):
    node = {
        "id": node_id,
        "kind": "group" if parent is None else "page",
        "parent_id": parent,
        "name": name,
        "position": position,
        "is_archived": False,
        "is_template": False,
        "created_at": 1700000000,
        "updated_at": 1700000001,
    }
    return json.dumps(node, separators=(",", ":"), ensure_ascii=False).encode() + b"\n"


NODES = line(ROOT, None, "Root", "a0") + line(CHILD, ROOT, "Child", "a1")


def entry(path, data):
    return {"path": path, "size": len(data), "sha256": hashlib.sha256(data).hexdigest()}


def manifest(entries, version=1):
    doc = {
        "format_version": version,
        "app": "quillmark",
        "checksum_algorithm": "sha256",
        "root_node_id": ROOT,
        "entries": entries,
    }
    return json.dumps(doc, separators=(",", ":")).encode()


GOOD_MANIFEST = manifest([entry("nodes.jsonl", NODES)])


def member(name, data=b"", kind=tarfile.REGTYPE, link="", pax=None):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.linkname = link
    info.mode = 0o644
    if pax:
        info.pax_headers = pax
    if kind == tarfile.REGTYPE:
        info.size = len(data)
    return info, (io.BytesIO(data) if kind == tarfile.REGTYPE else None)


def sidecar(members, fmt=tarfile.GNU_FORMAT):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz", format=fmt) as tar:
        for info, data in members:
            tar.addfile(info, data)
    return buf.getvalue()


def good(*extra, fmt=tarfile.GNU_FORMAT, manifest_bytes=GOOD_MANIFEST, nodes=NODES):
    return sidecar([member("manifest.json", manifest_bytes), member("nodes.jsonl", nodes), *extra],
                   fmt)


def files():
    long_path = "deep/" * 30 + "notes.txt"  # past the 100 bytes of a header's name field
    notes = b"kept, never extracted\n"
    with_notes = manifest([entry("nodes.jsonl", NODES), entry(long_path, notes)])
    broken_lines = line(ROOT, None, "Root", "a0") + b"\n" + b'{"id":"x",\n'
    changed = NODES.replace(b"Child", b"Chile")
    digest = hashlib.sha256(NODES).hexdigest()
    flipped = ("1" if digest[0] != "1" else "2") + digest[1:]

    yield "valid", good()
    yield "extra_member", good(member("notes.txt", notes))
    yield "directory", good(member("folder", kind=tarfile.DIRTYPE))
    yield "symlink", good(member("link", kind=tarfile.SYMTYPE, link="nodes.jsonl"))
    yield "hardlink", good(member("again", kind=tarfile.LNKTYPE, link="nodes.jsonl"))
    yield "absolute_path", good(member("/x", notes))
    yield "dotdot_path", good(member("a/../b", notes))
    yield "backslash_dotdot_path", good(member("a\\..\\b", notes))
    yield "drive_path", good(member("C:\\x", notes))
    # A later member of the same name replaces the earlier one.
    yield "duplicate_last_wins", sidecar([
        member("manifest.json", GOOD_MANIFEST), member("nodes.jsonl", changed),
        member("nodes.jsonl", NODES)])
    yield "duplicate_last_bad", sidecar([
        member("manifest.json", GOOD_MANIFEST), member("nodes.jsonl", NODES),
        member("nodes.jsonl", changed)])
    # Names carried by extended records are applied to the member after them.
    yield "pax_names", sidecar([
        member("manifest.json", with_notes),
        member("placeholder", NODES, pax={"path": "nodes.jsonl"}),
        member(long_path, notes)], tarfile.PAX_FORMAT)
    yield "gnu_long_names", good(member(long_path, notes), manifest_bytes=with_notes)
    yield "format_version_2", good(manifest_bytes=manifest([entry("nodes.jsonl", b"other")], 2))
    yield "format_version_0", good(manifest_bytes=manifest([entry("nodes.jsonl", NODES)], 0))
    yield "digest_digit", good(manifest_bytes=manifest(
        [{"path": "nodes.jsonl", "size": len(NODES), "sha256": flipped}]))
    yield "digest_upper_case", good(manifest_bytes=manifest(
        [{"path": "nodes.jsonl", "size": len(NODES), "sha256": digest.upper()}]))
    yield "changed_byte", good(nodes=changed)
    yield "changed_length", good(manifest_bytes=manifest(
        [{"path": "nodes.jsonl", "size": len(NODES) + 1, "sha256": digest}]))
    yield "blank_then_broken", good(manifest_bytes=manifest([]), nodes=broken_lines)
    yield "crlf_lines", good(manifest_bytes=manifest([]), nodes=NODES.replace(b"\n", b"\r\n"))
    yield "no_nodes", sidecar([member("manifest.json", manifest([]))])
    yield "no_manifest", sidecar([member("nodes.jsonl", NODES)])
    yield "entry_missing", good(manifest_bytes=manifest([entry("other.bin", b"")]))
    # Named only by the manifest after it: skipped unread, so it is missing.
    yield "named_after_it", sidecar([
        member("notes.txt", notes),
        member("manifest.json", manifest([entry("nodes.jsonl", NODES), entry("notes.txt", notes)])),
        member("nodes.jsonl", NODES)])
    yield "manifest_array", good(manifest_bytes=json.dumps(
        [1, "quillmark", "sha256", ROOT, [[ "nodes.jsonl", len(NODES), digest]]]).encode())
    yield "manifest_repeated_key", good(manifest_bytes=GOOD_MANIFEST.replace(
        b'"app":"quillmark"', b'"app":"quillmark","app":"other"'))
    yield "manifest_trailing", good(manifest_bytes=GOOD_MANIFEST + b"x")
    yield "manifest_no_entries", good(manifest_bytes=GOOD_MANIFEST.replace(b',"entries"', b',"x"'))
    zipped = io.BytesIO()
    with zipfile.ZipFile(zipped, "w") as z:
        z.writestr("manifest.json", GOOD_MANIFEST)
        z.writestr("nodes.jsonl", NODES)
    yield "zip_file", zipped.getvalue()
    yield "plain_bytes", b"these are not the bytes of a sidecar\n"
    plain_tar = io.BytesIO()
    with tarfile.open(fileobj=plain_tar, mode="w", format=tarfile.GNU_FORMAT) as tar:
        tar.addfile(*member("manifest.json", GOOD_MANIFEST))
        tar.addfile(*member("nodes.jsonl", NODES))
    yield "uncompressed_tar", plain_tar.getvalue()
    yield "gzip_of_text", gzip.compress(b"not a tar stream at all\n" * 40)
    whole = good()
    yield "truncated", whole[: len(whole) // 2]


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, data in files():
        with open(os.path.join(out, name + ".tar.gz"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
