#!/usr/bin/python3
"""What cvhost validate costs as a plug-in's functions grow in number: the wall time of a whole
run and the most memory any check's process had in use at once (its peak working set, from the
JUnit report), for 2, 40 and 200 functions, three runs each. Not a test: make bench runs it.

usage: validate_bench.py WINE_RUN CVHOST ECHO_PLUGIN MANY_FUNCTIONS_PLUGIN"""
import os
import statistics
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ElementTree

WINE_RUN, CVHOST, ECHO, MANY = sys.argv[1:5]
RUNS = 3


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def run(plugin, functions):
    with tempfile.TemporaryDirectory() as folder:
        report = os.path.join(folder, "report.xml")
        options = ["--seed", "1", "--junit", windows_path(report)]
        if functions:
            options += ["--functions", ",".join(functions)]
        began = time.monotonic()
        done = subprocess.run([WINE_RUN, CVHOST, "validate", *options, windows_path(plugin)],
                              capture_output=True)
        seconds = time.monotonic() - began
        if done.returncode != 0:
            sys.exit("validate %s exited with %d:\n%s" % (plugin, done.returncode,
                                                          done.stdout.decode("cp1252")))
        peaks = [int(p.get("value")) for p in ElementTree.parse(report).iter("property")
                 if p.get("name") == "peak-memory-bytes"]
    return seconds, max(peaks)


def main():
    cases = [("2 functions (the echo fixture)", ECHO, []),
             ("40 functions (of the corpus's 200)", MANY, ["Mnyf_F%03d" % n for n in range(40)]),
             ("200 functions (the corpus's)", MANY, [])]
    print("%-36s %22s %26s" % ("cvhost validate, seed 1", "wall s, median (min..max)",
                               "peak MiB of a check's process"))
    for what, plugin, functions in cases:
        results = [run(plugin, functions) for _ in range(RUNS)]
        walls = [r[0] for r in results]
        peak = max(r[1] for r in results) / (1 << 20)
        print("%-36s %10.1f (%.1f..%.1f) %26.1f" % (what, statistics.median(walls), min(walls),
                                                   max(walls), peak))


main()
