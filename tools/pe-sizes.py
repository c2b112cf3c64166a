#!/usr/bin/python3
"""What a PE file's bytes are spent on, read from the file: its headers (and how much of them is
used), and each section's contents and the 512-byte file blocks that hold them. The README's
figures are this tool's output.

usage: pe-sizes.py FILE..."""
import os
import sys

import pefile


def blocks(count):
    return "%d block%s" % (count, "" if count == 1 else "s")


def describe(path):
    pe = pefile.PE(path)
    size = os.path.getsize(path)
    headers = pe.OPTIONAL_HEADER.SizeOfHeaders
    block = pe.OPTIONAL_HEADER.FileAlignment
    # The headers end with the section table.
    used = pe.sections[-1].get_file_offset() + pe.sections[-1].sizeof()
    lines = ["%s: %d bytes: %d of headers (%d used) and %s of %d for %d sections"
             % (os.path.basename(path), size, headers, used,
                blocks(sum(s.SizeOfRawData for s in pe.sections) // block), block,
                len(pe.sections))]
    for s in pe.sections:
        name = s.Name.rstrip(b"\0").decode("latin-1")
        room = "in " + blocks(s.SizeOfRawData // block)
        if s.SizeOfRawData == 0:
            room += " (it starts out zero, so the file holds none of it)"
        lines.append("  %-8s %5d bytes %s" % (name, s.Misc_VirtualSize, room))
    return lines


def main(paths):
    for path in paths:
        print("\n".join(describe(path)))


if __name__ == "__main__":
    main(sys.argv[1:])
