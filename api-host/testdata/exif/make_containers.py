#!/usr/bin/env python3
"""The container variants of the EXIF tests, written around the EXIF block of
the tagged fixtures (run after make_fixtures.sh has tagged them; it rewrites
the files it names below beside itself):

  raw_ztxt.png   the block as a compressed "Raw profile type exif" text chunk
  raw_text.png   the block as a plain "Raw profile type APP1" text chunk
  raw_itxt.png   the block as a "Raw profile type exif" international text
                 chunk, uncompressed
  raw_itxt_z.png the same, compressed
  both.png       a raw profile with another make, then the eXIf chunk: the
                 first, the raw profile, is the picture's block
  prefixed.webp  the EXIF chunk's block after an "Exif\\0\\0" header
  lower.webp     the EXIF chunk named in lower case
  odd_offset.avif the Exif item's TIFF header one byte further on, at an
                 odd offset, which the item's own offset field states
"""
import binascii
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def png_chunks(data):
    pos, out = 8, []
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        out.append((kind, data[pos + 8:pos + 8 + length]))
        pos += 12 + length
    return out


def png(chunks):
    out = b"\x89PNG\r\n\x1a\n"
    for kind, body in chunks:
        crc = zlib.crc32(kind + body) & 0xFFFFFFFF
        out += struct.pack(">I", len(body)) + kind + body + struct.pack(">I", crc)
    return out


def raw_profile(block):
    digits = binascii.hexlify(b"Exif\0\0" + block).decode()
    lines = "\n".join(digits[i:i + 72] for i in range(0, len(digits), 72))
    return ("\nexif\n%8d\n" % (len(block) + 6) + lines + "\n").encode()


def riff_chunks(data):
    pos, out = 12, []
    while pos + 8 <= len(data):
        kind, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        out.append((kind, data[pos + 8:pos + 8 + size]))
        pos += 8 + size + (size & 1)
    return out


def riff(chunks):
    body = b"WEBP"
    for kind, payload in chunks:
        body += kind + struct.pack("<I", len(payload)) + payload + b"\0" * (len(payload) & 1)
    return b"RIFF" + struct.pack("<I", len(body)) + body


def write(name, data):
    with open(os.path.join(HERE, name), "wb") as out:
        out.write(data)


def main():
    with open(os.path.join(HERE, "photo.png"), "rb") as f:
        chunks = png_chunks(f.read())
    block = next(body for kind, body in chunks if kind == b"eXIf")
    others = [(kind, body) for kind, body in chunks if kind != b"eXIf"]

    def with_before_idat(extra):
        out = []
        for kind, body in others:
            if kind == b"IDAT":
                out += extra
            out.append((kind, body))
        return png(out)

    ztxt = (b"zTXt", b"Raw profile type exif\0\0" + zlib.compress(raw_profile(block)))
    write("raw_ztxt.png", with_before_idat([ztxt]))
    write("raw_text.png", with_before_idat([(b"tEXt", b"Raw profile type APP1\0" + raw_profile(block))]))
    itxt_header = b"Raw profile type exif\0"
    write("raw_itxt.png", with_before_idat([(b"iTXt", itxt_header + b"\0\0en\0\0" + raw_profile(block))]))
    itxt_z = itxt_header + b"\1\0\0\0" + zlib.compress(raw_profile(block))
    write("raw_itxt_z.png", with_before_idat([(b"iTXt", itxt_z)]))
    other = block.replace(b"Examplecam", b"Othercam\0\0")
    other_ztxt = (b"zTXt", b"Raw profile type exif\0\0" + zlib.compress(raw_profile(other)))
    write("both.png", with_before_idat([other_ztxt, (b"eXIf", block)]))

    with open(os.path.join(HERE, "photo.webp"), "rb") as f:
        webp = riff_chunks(f.read())
    write("prefixed.webp", riff([(k, b"Exif\0\0" + p if k == b"EXIF" else p) for k, p in webp]))
    write("lower.webp", riff([(b"exif" if k == b"EXIF" else k, p) for k, p in webp]))

    with open(os.path.join(HERE, "photo.avif"), "rb") as f:
        write("odd_offset.avif", avif_with_odd_exif_offset(f.read()))


def avif_with_odd_exif_offset(avif):
    """photo.avif whose Exif item states a TIFF header offset of 7: a byte
    inserted after the item's "Exif\0\0", the item's extent and the image
    data after it moved on by one, the mdat box one byte longer."""
    meta = avif.index(b"meta") - 4
    iloc = avif.index(b"iloc", meta) - 4
    version, _, sizes, count = struct.unpack(">B3sHH", avif[iloc + 8:iloc + 16])
    assert version == 0 and sizes == 0x4400
    out = bytearray(avif)
    entries, exif_start = [], None
    pos = iloc + 16
    for _ in range(count):
        item, _, extents = struct.unpack(">HHH", avif[pos:pos + 6])
        offset, length = struct.unpack(">II", avif[pos + 6:pos + 14])
        assert extents == 1
        entries.append((pos + 6, offset, length))
        if avif[offset + 4:offset + 10] == b"Exif\0\0":
            exif_start = offset
        pos += 14
    assert avif[exif_start:exif_start + 4] == struct.pack(">I", 6)
    for at, offset, length in entries:
        if offset == exif_start:
            out[at:at + 8] = struct.pack(">II", offset, length + 1)
        elif offset > exif_start:
            out[at:at + 8] = struct.pack(">II", offset + 1, length)
    out[exif_start:exif_start + 4] = struct.pack(">I", 7)
    mdat = avif.index(b"mdat") - 4
    assert mdat < exif_start
    out[mdat:mdat + 4] = struct.pack(">I", struct.unpack(">I", avif[mdat:mdat + 4])[0] + 1)
    out[exif_start + 10:exif_start + 10] = b"\0"
    return bytes(out)


if __name__ == "__main__":
    main()
