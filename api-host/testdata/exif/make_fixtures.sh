#!/usr/bin/env bash
# Makes the photo fixtures of the EXIF tests: one small picture per format
# (ImageMagick, cwebp, avifenc), their EXIF written by exiftool. Run it from
# anywhere; it rewrites the files beside it. `exiftool -n -json <file>` shows
# what each holds.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The fields every tagged fixture carries: a capture time two hours east of
# UTC, a point south and east, and a camera whose make and model are merged.
tags=(
  -overwrite_original
  -DateTimeOriginal='2021:06:01 12:00:00' -OffsetTimeOriginal='+02:00'
  -GPSLatitudeRef#=s -GPSLatitude='33 30 0'
  -GPSLongitudeRef#=E -GPSLongitude='151 15'
  -Make='Examplecam' -Model='Fieldbook 7'
)

convert -size 8x6 xc:teal -strip "$work/base.png"
convert "$work/base.png" -strip photo.jpg
convert "$work/base.png" -strip photo.png
convert "$work/base.png" -strip -compress none photo.tif
cwebp -quiet "$work/base.png" -o photo.webp
avifenc "$work/base.png" photo.avif >/dev/null
cp photo.jpg plain.jpg
for f in photo.jpg photo.png photo.tif photo.webp photo.avif; do
  exiftool "${tags[@]}" "$f" >/dev/null
done

# A HEIF picture (heif-enc copies the JPEG's EXIF into an Exif item), and a
# JPEG and a TIFF that carry XMP and IPTC beside their EXIF.
heif-enc -q 50 photo.jpg -o photo.heic >/dev/null
cp photo.jpg packets.jpg
cp photo.tif packets.tif
for f in packets.jpg packets.tif; do
  exiftool -overwrite_original -XMP:Description='an XMP text' -IPTC:Keywords=alpha "$f" >/dev/null
done

# The crafted, cut and bit-flipped variants, and the other containers.
./make_variants.py
./make_containers.py
