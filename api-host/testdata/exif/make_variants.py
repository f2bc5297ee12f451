#!/usr/bin/env python3
"""Crafted EXIF variants for the photo capture tests, written byte by byte
(no EXIF library) into the APP1 segment of plain.jpg, plus truncated and
bit-flipped copies of the tagged fixtures. Run after make_fixtures.sh; it
rewrites the files it names below beside itself.

  dto_long.jpg      DateTimeOriginal stored as a LONG, a valid
                    DateTimeDigitized: the capture time comes from the latter
  gps_four.jpg      a GPSLatitude of four rationals: no position
  gps_zero_den.jpg  a GPSLongitude with a zero denominator: no position
  bad_offset.jpg    an OffsetTimeOriginal that is no offset: taken as UTC
  slong.jpg         the Exif and GPS pointers stored as SLONG: followed
  ifd_type.jpg      the Exif and GPS pointers stored as IFD (type 13): followed
  cut_*.jpg|png|webp|avif|tif   the tagged fixture cut short
  flip_*.jpg|png|webp|avif|tif  the tagged fixture with seeded bit flips
"""
import os
import random
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
ASCII, LONG, RATIONAL, SLONG, IFD = 2, 4, 5, 9, 13


def ascii_(text):
    data = text.encode() + b"\0"
    return (ASCII, len(data), data)


def long_(value):
    return (LONG, 1, struct.pack(">I", value))


def rationals(*pairs):
    return (RATIONAL, len(pairs), b"".join(struct.pack(">II", n, d) for n, d in pairs))


def pointer(value, kind=LONG):
    return (kind, 1, struct.pack(">I", value))


def tiff(ifd0, exif, gps, pointer_type=LONG):
    """A big-endian TIFF block: IFD0 pointing at an Exif IFD and a GPS IFD
    with pointers of `pointer_type`."""
    out = bytearray(b"MM\0\x2a" + struct.pack(">I", 8))

    def ifd_size(entries):
        return 2 + 12 * len(entries) + 4

    def write_ifd(at, entries):
        # entries: (tag, (type, count, data)); data over four bytes go after the IFD
        data_at = at + ifd_size(entries)
        table = struct.pack(">H", len(entries))
        blobs = b""
        for tag, (kind, count, data) in sorted(entries, key=lambda e: e[0]):
            if len(data) <= 4:
                table += struct.pack(">HHI", tag, kind, count) + data.ljust(4, b"\0")
            else:
                table += struct.pack(">HHII", tag, kind, count, data_at + len(blobs))
                blobs += data + (b"\0" if len(data) % 2 else b"")
        return table + struct.pack(">I", 0) + blobs

    # Lay out IFD0 with two pointer entries, then the Exif IFD, then the GPS IFD.
    ifd0_entries = list(ifd0) + [(0x8769, pointer(0)), (0x8825, pointer(0))]
    first = write_ifd(8, ifd0_entries)
    exif_at = 8 + len(first)
    exif_block = write_ifd(exif_at, exif)
    gps_at = exif_at + len(exif_block)
    ifd0_entries = list(ifd0) + [(0x8769, pointer(exif_at, pointer_type)),
                                 (0x8825, pointer(gps_at, pointer_type))]
    first = write_ifd(8, ifd0_entries)
    assert 8 + len(first) == exif_at
    out += first + exif_block + write_ifd(gps_at, gps)
    return bytes(out)


def jpeg_with(block):
    plain = open(os.path.join(HERE, "plain.jpg"), "rb").read()
    assert plain[:2] == b"\xff\xd8"
    payload = b"Exif\0\0" + block
    return plain[:2] + b"\xff\xe1" + struct.pack(">H", len(payload) + 2) + payload + plain[2:]


CAMERA = [(0x010F, ascii_("Examplecam")), (0x0110, ascii_("Fieldbook 7"))]
WHEN = [(0x9003, ascii_("2021:06:01 12:00:00")), (0x9011, ascii_("+02:00"))]
WHERE = [(0x0001, ascii_("S")), (0x0002, rationals((33, 1), (30, 1), (0, 1))),
         (0x0003, ascii_("E")), (0x0004, rationals((151, 1), (15, 1)))]

VARIANTS = {
    "dto_long.jpg": (CAMERA, [(0x9003, long_(1622548800)),
                              (0x9004, ascii_("2021:06:01 12:00:00"))], WHERE),
    "gps_four.jpg": (CAMERA, WHEN, [(0x0001, ascii_("S")),
                                    (0x0002, rationals((33, 1), (30, 1), (0, 1), (0, 1))),
                                    (0x0003, ascii_("E")), (0x0004, rationals((151, 1)))]),
    "gps_zero_den.jpg": (CAMERA, WHEN, [(0x0001, ascii_("S")), (0x0002, rationals((33, 1))),
                                        (0x0003, ascii_("E")),
                                        (0x0004, rationals((151, 1), (15, 0)))]),
    "bad_offset.jpg": (CAMERA, [(0x9003, ascii_("2021:06:01 12:00:00")),
                                (0x9011, ascii_("two hours"))], WHERE),
    "slong.jpg": (CAMERA, WHEN, WHERE, SLONG),
    "ifd_type.jpg": (CAMERA, WHEN, WHERE, IFD),
}


def main():
    for name, (ifd0, exif, gps, *pointer_type) in VARIANTS.items():
        block = tiff(ifd0, exif, gps, *pointer_type)
        open(os.path.join(HERE, name), "wb").write(jpeg_with(block))
    rng = random.Random(40)
    for ext in ("jpg", "png", "webp", "avif", "tif"):
        data = open(os.path.join(HERE, "photo." + ext), "rb").read()
        open(os.path.join(HERE, "cut_photo." + ext), "wb").write(data[: len(data) * 2 // 3])
        flipped = bytearray(data)
        for _ in range(8):
            flipped[rng.randrange(len(flipped))] ^= 1 << rng.randrange(8)
        open(os.path.join(HERE, "flip_photo." + ext), "wb").write(bytes(flipped))


if __name__ == "__main__":
    main()
