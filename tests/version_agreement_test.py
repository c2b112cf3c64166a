#!/usr/bin/python3
"""The version is written once (project(VERSION) in CMakeLists.txt); this ties together every
place it shows: the Kvrt-Version# answer of the built plug-in, its version resource (the fixed
part and FileVersion), the release package's name, folder and notes, and the texts that the
tests pin by hand (tests/shipped_texts.txt), which a release changes on purpose with the
version. Fails, naming each, when any of them says another version.

usage: version_agreement_test.py VERSION_FILE PLUGIN CVHOST WINE_RUN DIST"""
import os
import re
import subprocess
import sys
import zipfile

import pefile

VERSION_FILE, PLUGIN, CVHOST, WINE_RUN, DIST = sys.argv[1:6]
SHIPPED_TEXTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "shipped_texts.txt")


def windows_path(path):
    return "Z:" + os.path.abspath(path)


def main():
    with open(VERSION_FILE) as f:
        source = f.read().strip()
    seen = [("project(VERSION) in CMakeLists.txt", source)]

    with open(SHIPPED_TEXTS) as f:
        pinned = dict(line.rstrip("\n").split(": ", 1) for line in f
                      if ": " in line and not line.startswith("#"))
    seen.append(("the pinned Kvrt-Version# answer", pinned.get("answer Kvrt-Version#", "(none)")))
    seen.append(("the pinned FileVersion text", pinned.get("FileVersion", "(none)").split(" ")[0]))

    run = subprocess.run([WINE_RUN, CVHOST, "call", windows_path(PLUGIN), "Kvrt-Version#"],
                         capture_output=True, text=True)
    answer = re.search(r'^answer:    "(.*)"$', run.stdout, re.M)
    seen.append(("the Kvrt-Version# answer", answer.group(1) if answer else
                 "(no answer: %s)" % (run.stdout + run.stderr).strip()))

    pe = pefile.PE(PLUGIN)
    fixed = pe.VS_FIXEDFILEINFO[0]
    seen.append(("the version resource's file version",
                 "%d.%d" % (fixed.FileVersionMS >> 16, fixed.FileVersionMS & 0xFFFF)))
    strings = {k.decode(): v.decode() for info in pe.FileInfo[0] if hasattr(info, "StringTable")
               for table in info.StringTable for k, v in table.entries.items()}
    seen.append(("the version resource's FileVersion text",
                 strings.get("FileVersion", "(none)").split(" ")[0]))

    for package in ("kvhush", "cvhost"):
        found = [n for n in os.listdir(DIST) if re.fullmatch(package + r"-.*-win32\.zip", n)]
        if len(found) != 1:
            seen.append(("the %s package in %s" % (package, DIST),
                         "(%d packages: %s)" % (len(found), found)))
            continue
        name = found[0]
        seen.append(("the %s package's name" % package,
                     name[len(package) + 1:-len("-win32.zip")]))
        with zipfile.ZipFile(os.path.join(DIST, name)) as archive:
            folders = {n.split("/")[0] for n in archive.namelist()}
            seen.append(("the %s package's folder" % package,
                         ",".join(sorted(folders))[len(package) + 1:]))
            notes = {"kvhush": "INSTALL.txt", "cvhost": "CVHOST.txt"}[package]
            note = archive.read(sorted(folders)[0] + "/" + notes).decode()
            title = re.match(package + r" (\S+)[ :]", note)
            seen.append(("%s's title" % notes, title.group(1).rstrip(":") if title else "(none)"))
            if package == "kvhush":
                example = re.search(r"Example: it answers (\S+?)\.\s", note)
                seen.append(("INSTALL.txt's Kvrt-Version# example",
                             example.group(1) if example else "(none)"))

    width = max(len(what) for what, _ in seen)
    for what, version in seen:
        print("%s  %-*s  %s" % ("ok  " if version == source else "FAIL", width, what, version))
    wrong = [what for what, version in seen if version != source]
    if wrong:
        print("version_agreement: expected %s everywhere, but these differ: %s"
              % (source, ", ".join(wrong)))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
