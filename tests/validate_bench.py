#!/usr/bin/python3
"""What cvhost validate costs as a plug-in's functions grow in number, at each level, with one
check process at a time (--jobs 1) and with the default (one per processor): the wall time of
a whole run, the ratio of the two measured in the same round, and the most memory any check's
process had in use at once (its peak working set, from the JUnit report), for 2, 40 and 200
functions, three rounds each. Then what the search for a smaller failing parameter costs for
the case of the tests (tests/cvhost_shrink_test.cpp): two bytes that crash a copy of the echo
fixture, somewhere in 64 KiB of random bytes, and for the same two bytes in shorter parameters;
the run's wall time with the search and with --no-shrink, and the tries it made. Last, what a
thread in every call costs: the corpus's plug-in that does each call's work on a thread it
starts and waits for, beside its twin that does the same work on the calling thread, side by
side in each round, at the standard and the thorough level with each number of jobs. Not a
test: make bench runs it.

usage: validate_bench.py WINE_RUN CVHOST ECHO_PLUGIN MANY_FUNCTIONS_PLUGIN WORKER_THREAD_PLUGIN
                         WORKER_INLINE_PLUGIN"""
import os
import random
import re
import statistics
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ElementTree

WINE_RUN, CVHOST, ECHO, MANY, WORKER_THREAD, WORKER_INLINE = sys.argv[1:7]
RUNS = 3


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def run(plugin, functions, level, jobs):
    with tempfile.TemporaryDirectory() as folder:
        report = os.path.join(folder, "report.xml")
        options = ["--seed", "1", "--level", level, "--junit", windows_path(report)]
        if jobs:
            options += ["--jobs", jobs]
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


def shrink_run(plugin, parameter, *options):
    """The wall time of validate's memory-bounds on plugin with parameter of its own, and the
    tries its search made (0 for none)."""
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "parameter.bin")
        with open(path, "wb") as f:
            f.write(parameter)
        began = time.monotonic()
        done = subprocess.run([WINE_RUN, CVHOST, "validate", "--seed", "1", "--level", "quick",
                               "--jobs", "1", "--only", "memory-bounds", *options,
                               "--param-file", windows_path(path), windows_path(plugin)],
                              capture_output=True)
        seconds = time.monotonic() - began
    output = done.stdout.decode("cp1252")
    if done.returncode != 8:
        sys.exit("validate %s exited with %d:\n%s" % (plugin, done.returncode, output))
    tries = re.search(r"the same way in (\d+) tr", output)
    return seconds, int(tries.group(1)) if tries else 0


def shrink_cost():
    plugin = os.path.join(os.path.dirname(ECHO), "echo-crash-on-two-bytes.CVX")
    pair = b"\xc3\x28"
    print()
    print("the search for a smaller parameter: validate --level quick --only memory-bounds "
          "--jobs 1, the copy\nthat crashes on the bytes C3 28, in random bytes; wall seconds, "
          "median (min..max) of %d rounds" % RUNS)
    print("%-36s %17s %17s %17s %7s %9s" % ("", "with the search", "--no-shrink", "the search",
                                           "tries", "per try"))
    for size in (65536, 4096, 256):
        generator = random.Random(20240607 + size)
        bytes_ = bytearray(generator.getrandbits(8) for _ in range(size))
        while pair in bytes_:
            bytes_[bytes_.index(pair)] ^= 0x80
        at = size * 5 // 8
        bytes_[at:at + 2] = pair
        searched, plain, costs, tries = [], [], [], 0
        for _ in range(RUNS):
            a, tries = shrink_run(plugin, bytes(bytes_))
            b, _ = shrink_run(plugin, bytes(bytes_), "--no-shrink")
            searched.append(a)
            plain.append(b)
            costs.append(a - b)
        print("%-36s %17s %17s %17s %7d %8.0f ms" % (
            "the bytes in %d at offset %d" % (size, at), spread(searched), spread(plain),
            spread(costs), tries, 1000 * statistics.median(costs) / tries))


def spread(values):
    return "%.1f (%.1f..%.1f)" % (statistics.median(values), min(values), max(values))


def functions_table():
    cases = [("2 functions (the echo fixture)", ECHO, []),
             ("40 functions (of the corpus's 200)", MANY, ["Mnyf_F%03d" % n for n in range(40)]),
             ("200 functions (the corpus's)", MANY, [])]
    print("cvhost validate, seed 1, on %d processors; wall seconds, median (min..max) of %d "
          "rounds" % (os.cpu_count(), RUNS))
    print("%-36s %-9s %17s %17s %17s %9s" % ("", "level", "--jobs 1", "default jobs",
                                            "ratio", "peak MiB"))
    # A first run, not counted, so that the first row does not pay for the prefix's start.
    run(ECHO, [], "quick", None)
    for what, plugin, functions in cases:
        for level in ("quick", "standard", "thorough"):
            one, many, ratios, peak = [], [], [], 0
            # Side by side in each round, so that both meet the same machine.
            for _ in range(RUNS):
                a = run(plugin, functions, level, "1")
                b = run(plugin, functions, level, None)
                one.append(a[0])
                many.append(b[0])
                ratios.append(a[0] / b[0])
                peak = max(peak, a[1], b[1])
            print("%-36s %-9s %17s %17s %17s %9.1f" % (what, level, spread(one), spread(many),
                                                      spread(ratios), peak / (1 << 20)))


def threads_table():
    print("the same plug-in with a thread started and waited for in every call and without; "
          "wall seconds, median (min..max) of %d rounds" % RUNS)
    print("%-9s %-13s %17s %17s %17s" % ("level", "jobs", "without thread", "with thread",
                                         "ratio"))
    run(WORKER_INLINE, [], "quick", None)
    for level in ("standard", "thorough"):
        for jobs in ("1", None):
            inline, threaded, ratios = [], [], []
            for _ in range(RUNS):
                a = run(WORKER_INLINE, [], level, jobs)[0]
                b = run(WORKER_THREAD, [], level, jobs)[0]
                inline.append(a)
                threaded.append(b)
                ratios.append(b / a)
            print("%-9s %-13s %17s %17s %17s" % (level, "--jobs 1" if jobs else "default",
                                                 spread(inline), spread(threaded),
                                                 spread(ratios)))


if __name__ == "__main__":
    functions_table()
    shrink_cost()
    print()
    threads_table()
