#!/usr/bin/python3
"""Packs PNG images into one .ico file, in the order given.

Usage: pack-ico.py OUTPUT.ico IMAGE.png...

Run by the build, so that the committed PNG images stay the only copy of the pixels and the build needs
nothing but Python's standard library. windres turns each image into one RT_ICON, numbered in file order,
and builds the icon group from the directory written here.
"""

import struct
import sys

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def png_size(data, name):
    # The IHDR chunk must come first, so width and height sit at fixed offsets.
    if data[:8] != PNG_SIGNATURE or data[12:16] != b"IHDR":
        sys.exit(f"pack-ico: {name} is not a PNG file")
    width, height = struct.unpack(">II", data[16:24])
    if not (1 <= width <= 256 and 1 <= height <= 256):
        sys.exit(f"pack-ico: {name} is {width}x{height}; an icon image is at most 256x256")
    return width, height


def pack(images):
    header = struct.pack("<HHH", 0, 1, len(images))  # reserved, type 1 = icon, count
    offset = len(header) + 16 * len(images)
    entries = []
    for name, data in images:
        width, height = png_size(data, name)
        # A byte holds the width and height, where 0 stands for 256. PNG images carry their own format, so
        # the directory states 1 plane and 32 bits per pixel, which windres copies into the icon group.
        entries.append(struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32, len(data), offset))
        offset += len(data)
    return header + b"".join(entries) + b"".join(data for _, data in images)


def main(argv):
    if len(argv) < 3:
        sys.exit(__doc__.strip().splitlines()[2])
    images = []
    for name in argv[2:]:
        with open(name, "rb") as f:
            images.append((name, f.read()))
    result = pack(images)
    with open(argv[1], "wb") as f:
        f.write(result)


if __name__ == "__main__":
    main(sys.argv)
