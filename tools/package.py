#!/usr/bin/python3
"""Writes the release zips and SHA256SUMS into a folder that holds the shipped files, byte for
byte the same from every build of the same commit: entries in a fixed order, every time stamp
taken from SOURCE_DATE_EPOCH, fixed permissions, no paths of the build machine. The version, in
the zips' names, their folders and the notes (@VERSION@), is the one the build wrote.

usage: package.py FOLDER NOTES_FOLDER VERSION_FILE"""
import hashlib
import os
import re
import sys
import time
import zipfile

# Each package: its name and its entries in their order, each a file of FOLDER or a note of
# NOTES_FOLDER and where it goes in the package's folder. Each file's user finds what is theirs:
# the plug-in's users the plug-in and INSTALL.txt, a medium's builder setup.exe and MEDIA.txt in
# a folder of their own.
FILE, NOTE = "file", "note"
PACKAGES = (
    ("kvhush", ((FILE, "kvhush.CVX", ""), (NOTE, "INSTALL.txt", ""),
                (FILE, "setup.exe", "setup-launcher/"), (NOTE, "MEDIA.txt", "setup-launcher/"))),
    ("cvhost", ((FILE, "cvhost.exe", ""), (NOTE, "CVHOST.txt", ""),
                (NOTE, "cvhost-report.schema.json", ""))),
)
PACKAGE_NAME = re.compile(r"(kvhush|cvhost)-.*-win32\.zip")


def zip_name(package, version):
    return "%s-%s-win32.zip" % (package, version)


def write_zip(path, folder_name, entries, stamp):
    with zipfile.ZipFile(path + ".partial", "w") as archive:
        for name, data in entries:
            info = zipfile.ZipInfo("%s/%s" % (folder_name, name), date_time=stamp)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 0  # MS-DOS: no Unix permissions in the archive
            info.external_attr = 0x20  # the archive attribute, as Windows writes it
            archive.writestr(info, data, compresslevel=9)
    os.replace(path + ".partial", path)


def main(folder, notes, version_file):
    with open(version_file) as f:
        version = f.read().strip()
    if not re.fullmatch(r"[0-9]+\.[0-9]+", version):
        sys.exit("package.py: %s holds no version like 1.0: %r" % (version_file, version))
    epoch = int(os.environ.get("SOURCE_DATE_EPOCH", "315532800"))
    # Zip stores local DOS time; use UTC so the time zone of the build machine does not show.
    stamp = max(time.gmtime(epoch)[:6], (1980, 1, 1, 0, 0, 0))
    summed = []
    zips = []
    for package, contents in PACKAGES:
        entries = []
        for kind, name, place in contents:
            if kind == FILE:
                with open(os.path.join(folder, name), "rb") as f:
                    entries.append((place + name, f.read()))
                summed.append(name)
            else:
                with open(os.path.join(notes, name), "rb") as f:
                    text = f.read().replace(b"@VERSION@", version.encode())
                # For Notepad: CR LF.
                entries.append((place + name,
                                text.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")))
        write_zip(os.path.join(folder, zip_name(package, version)),
                  "%s-%s" % (package, version), entries, stamp)
        zips.append(zip_name(package, version))
    # A package of another version, from before the version changed, is not this release.
    for stale in os.listdir(folder):
        if PACKAGE_NAME.fullmatch(stale) and stale not in zips:
            os.remove(os.path.join(folder, stale))

    sums = []
    for name in summed + zips:
        with open(os.path.join(folder, name), "rb") as f:
            sums.append("%s  %s\n" % (hashlib.sha256(f.read()).hexdigest(), name))
    with open(os.path.join(folder, "SHA256SUMS.partial"), "w", newline="\n") as f:
        f.writelines(sums)
    os.replace(os.path.join(folder, "SHA256SUMS.partial"), os.path.join(folder, "SHA256SUMS"))


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit("usage: package.py FOLDER NOTES_FOLDER VERSION_FILE")
    main(*sys.argv[1:])
