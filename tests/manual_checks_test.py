#!/usr/bin/python3
"""The manual's list of the checks (package/CVHOST.txt) is what cvhost validate --list --long
prints, word for word: the texts live beside the checks' code, and the manual may not drift
from them. Run after a change of a check's text, `cvhost validate --list --long` prints the
section to paste.

usage: manual_checks_test.py WINE_RUN CVHOST MANUAL"""
import subprocess
import sys

WINE_RUN, CVHOST, MANUAL = sys.argv[1:4]


def main():
    run = subprocess.run([WINE_RUN, CVHOST, "validate", "--list", "--long"], capture_output=True)
    if run.returncode != 0:
        print("FAIL cvhost validate --list --long: exit code %d: %s"
              % (run.returncode, run.stderr.decode("cp1252", "replace")))
        return 1
    generated = run.stdout.decode("cp1252").replace("\r\n", "\n")
    with open(MANUAL, encoding="utf-8") as f:
        manual = f.read()
    if generated in manual:
        print("ok   the manual lists every check as validate --list --long does")
        return 0
    # Name the first check whose text differs.
    for entry in generated.split("\n\n"):
        if entry.strip() and entry.strip() not in manual:
            name = entry.strip().split("\n")[0]
            print("FAIL %s: the manual's text of %s is not what validate --list --long prints:"
                  "\n%s" % (MANUAL, name, entry))
            return 1
    print("FAIL %s: the checks are not in the order validate --list --long prints them" % MANUAL)
    return 1


sys.exit(main())
