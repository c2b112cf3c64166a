#!/usr/bin/python3
"""What cvhost fuzz costs: the plug-in's calls and the runs (inputs) a second, for the echo
fixture and for kvhush, at the standard level through every call check, with one check process
at a time (--jobs 1) and with one for each processor this process may run on, three rounds each;
then what shrinking costs for the fault of the tests (tests/cvhost_fuzz_test.cpp): the copy of
the echo fixture that crashes on the bytes 0xC3 0x28, fuzzed at the tests' seed and level through
memory-bounds, with the search for a smaller parameter and with --no-shrink, and the tries the
search made. Not a test: make bench runs it.

usage: fuzz_bench.py WINE_RUN CVHOST ECHO_PLUGIN KVHUSH_PLUGIN TWO_BYTES_PLUGIN"""
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

WINE_RUN, CVHOST, ECHO, KVHUSH, TWO_BYTES = sys.argv[1:6]
ROUNDS = 3
RUNS = "320"


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def fuzz(plugin, *options, expect=0):
    """The wall time of one fuzz run, its runs and calls, and its output."""
    with tempfile.TemporaryDirectory() as folder:
        began = time.monotonic()
        done = subprocess.run([WINE_RUN, CVHOST, "fuzz", "--seed", "1", "--corpus",
                               windows_path(folder), *options, windows_path(plugin)],
                              capture_output=True)
        seconds = time.monotonic() - began
    output = done.stdout.decode("cp1252")
    if done.returncode != expect:
        sys.exit("fuzz %s exited with %d:\n%s" % (plugin, done.returncode, output))
    counts = re.search(r"fuzz: (\d+) runs? in \d+ batch(?:es)?, (\d+) calls", output)
    if counts is None:
        sys.exit("fuzz %s printed no summary:\n%s" % (plugin, output))
    return seconds, int(counts.group(1)), int(counts.group(2)), output


def main():
    processors = len(os.sched_getaffinity(0))
    print("cvhost fuzz --runs %s at the standard level, %d rounds; every processor: -j %d"
          % (RUNS, ROUNDS, processors))
    for name, plugin in (("echo", ECHO), ("kvhush", KVHUSH)):
        for jobs in ("1", str(processors)):
            rates = []
            for _ in range(ROUNDS):
                seconds, runs, calls, _ = fuzz(plugin, "--runs", RUNS, "--jobs", jobs)
                rates.append((calls / seconds, runs / seconds, seconds))
            print("  %-6s -j %-2s  %6.0f calls/s  %5.1f runs/s  (median of %d; %.1f s a run)"
                  % (name, jobs, statistics.median(r[0] for r in rates),
                     statistics.median(r[1] for r in rates), ROUNDS,
                     statistics.median(r[2] for r in rates)))
    print("shrinking the tests' fault (crash-on-two-bytes, --seed 1 --level quick --only "
          "memory-bounds, --jobs 1):")
    for label, options in (("with the search", ()), ("--no-shrink", ("--no-shrink",))):
        times = []
        tries = 0
        for _ in range(ROUNDS):
            seconds, _, _, output = fuzz(TWO_BYTES, "--level", "quick", "--only", "memory-bounds",
                                         "--runs", "192", "--jobs", "1", *options, expect=8)
            times.append(seconds)
            found = re.search(r"fail the same way in (\d+) tries", output)
            tries = int(found.group(1)) if found else 0
        print("  %-16s %5.1f s (median of %d)%s" % (label, statistics.median(times), ROUNDS,
                                                     ", %d tries" % tries if tries else ""))


if __name__ == "__main__":
    main()
