#!/usr/bin/python3
"""Writes the release zip and SHA256SUMS into the dist folder, byte for byte the same from
every build of the same commit: entries in a fixed order, every time stamp taken from
SOURCE_DATE_EPOCH, fixed permissions, no paths of the build machine."""
import hashlib
import os
import sys
import time
import zipfile

ZIP_NAME = "kvhush-1.0-win32.zip"
FOLDER = "kvhush-1.0"


def main(dist, note):
    epoch = int(os.environ.get("SOURCE_DATE_EPOCH", "315532800"))
    # Zip stores local DOS time; use UTC so the time zone of the build machine does not show.
    stamp = max(time.gmtime(epoch)[:6], (1980, 1, 1, 0, 0, 0))
    with open(note, "rb") as f:
        text = f.read().replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")  # for Notepad
    entries = [
        ("kvhush.CVX", open(os.path.join(dist, "kvhush.CVX"), "rb").read()),
        ("setup.exe", open(os.path.join(dist, "setup.exe"), "rb").read()),
        ("INSTALL.txt", text),
    ]
    path = os.path.join(dist, ZIP_NAME)
    with zipfile.ZipFile(path + ".partial", "w") as archive:
        for name, data in entries:
            info = zipfile.ZipInfo(FOLDER + "/" + name, date_time=stamp)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 0  # MS-DOS: no Unix permissions in the archive
            info.external_attr = 0x20  # the archive attribute, as Windows writes it
            archive.writestr(info, data, compresslevel=9)
    os.replace(path + ".partial", path)

    sums = []
    for name in ("kvhush.CVX", "setup.exe", ZIP_NAME):
        with open(os.path.join(dist, name), "rb") as f:
            sums.append("%s  %s\n" % (hashlib.sha256(f.read()).hexdigest(), name))
    with open(os.path.join(dist, "SHA256SUMS"), "w", newline="\n") as f:
        f.writelines(sums)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: package.py DIST_FOLDER INSTALL_NOTE")
    main(sys.argv[1], sys.argv[2])
