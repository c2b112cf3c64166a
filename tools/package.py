#!/usr/bin/python3
"""Writes the release zip and SHA256SUMS into a folder that holds kvhush.CVX and setup.exe, byte
for byte the same from every build of the same commit: entries in a fixed order, every time
stamp taken from SOURCE_DATE_EPOCH, fixed permissions, no paths of the build machine. The
version, in the zip's name, its folder and the notes (@VERSION@), is the one the build wrote.

usage: package.py FOLDER NOTES_FOLDER VERSION_FILE"""
import hashlib
import os
import re
import sys
import time
import zipfile

# The notes that go into the package, in this order, after the two programs.
NOTES = ("INSTALL.txt", "MEDIA.txt")


def zip_name(version):
    return "kvhush-%s-win32.zip" % version


def main(folder, notes, version_file):
    with open(version_file) as f:
        version = f.read().strip()
    if not re.fullmatch(r"[0-9]+\.[0-9]+", version):
        sys.exit("package.py: %s holds no version like 1.0: %r" % (version_file, version))
    epoch = int(os.environ.get("SOURCE_DATE_EPOCH", "315532800"))
    # Zip stores local DOS time; use UTC so the time zone of the build machine does not show.
    stamp = max(time.gmtime(epoch)[:6], (1980, 1, 1, 0, 0, 0))
    entries = []
    for name in ("kvhush.CVX", "setup.exe"):
        with open(os.path.join(folder, name), "rb") as f:
            entries.append((name, f.read()))
    for name in NOTES:
        with open(os.path.join(notes, name), "rb") as f:
            text = f.read().replace(b"@VERSION@", version.encode())
        entries.append((name, text.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")))  # Notepad
    path = os.path.join(folder, zip_name(version))
    with zipfile.ZipFile(path + ".partial", "w") as archive:
        for name, data in entries:
            info = zipfile.ZipInfo("kvhush-%s/%s" % (version, name), date_time=stamp)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 0  # MS-DOS: no Unix permissions in the archive
            info.external_attr = 0x20  # the archive attribute, as Windows writes it
            archive.writestr(info, data, compresslevel=9)
    os.replace(path + ".partial", path)
    # A package of another version, from before the version changed, is not this release.
    for stale in os.listdir(folder):
        if re.fullmatch(r"kvhush-.*-win32\.zip", stale) and stale != zip_name(version):
            os.remove(os.path.join(folder, stale))

    sums = []
    for name in ("kvhush.CVX", "setup.exe", zip_name(version)):
        with open(os.path.join(folder, name), "rb") as f:
            sums.append("%s  %s\n" % (hashlib.sha256(f.read()).hexdigest(), name))
    with open(os.path.join(folder, "SHA256SUMS.partial"), "w", newline="\n") as f:
        f.writelines(sums)
    os.replace(os.path.join(folder, "SHA256SUMS.partial"), os.path.join(folder, "SHA256SUMS"))


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit("usage: package.py FOLDER NOTES_FOLDER VERSION_FILE")
    main(*sys.argv[1:])
