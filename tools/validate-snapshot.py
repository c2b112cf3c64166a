#!/usr/bin/python3
"""Takes a snapshot of what cvhost says and writes for a fixed set of commands, to show that a
change of the host's code left its behaviour as it was: take one with the old cvhost.exe and one
with the new, against the same fixtures, and compare them. Each case is one file in OUT_DIR with
the command, its exit code, its standard output and error, and the reports it wrote. Only what
differs from run to run is blanked out: the times (the summary's seconds, the reports' seconds,
start time and test case times, call's wall time), the reports' host name and the checks' peak
memory. The few plug-ins whose findings depend on timing are left out.

FIXTURES_DIR holds the plug-ins: echo.CVX and its echo-*.CVX copies, kvhush.CVX,
misbehaving.CVX, the hostile-*.CVX and corpus/*.CVX; copied out of a build once, before the
change, so that both snapshots run the same files:
    mkdir F && cp build/win32/tests/*.CVX build/win32/plugin/kvhush.CVX F/ &&
      cp -r build/win32/tests/fixtures/corpus F/ && cp build/win32/host/cvhost.exe old.exe
The run keeps its scratch files (a copy of cvhost.exe, copies of the plug-ins in a folder with
a blank, the reports) in FIXTURES_DIR/snapshot, so that every path that cvhost prints is the same
from one snapshot to the next, and removes it at the end. It runs under a Wine session of its own, on the prefix /tmp/snapshot-wineprefix.

usage: validate-snapshot.py CVHOST_EXE FIXTURES_DIR OUT_DIR
       validate-snapshot.py --compare DIR_A DIR_B"""
import concurrent.futures
import difflib
import fcntl
import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PREFIX = "/tmp/snapshot-wineprefix"

# Enough for the slowest case kept (a thorough run over a corpus plug-in, or a copy that hangs in
# every check); a case still running then is recorded as stopped.
CASE_LIMIT = 900

# Corpus plug-ins whose thorough run would take over a minute: none, as measured (the slowest,
# many-functions, 21 s alone).
SLOW_AT_THOROUGH = set()

# Plug-ins whose findings depend on timing, which two runs of the same cvhost do not repeat. A
# late thread's touch is told as the host's releasing of the call's memory and the thread meet:
# a read of the block "in the call block of a call that has returned" or "past the end of the
# host's call block", a write to a handle "through a handle of an earlier call" or as an access
# violation "after the call that started the thread had returned". And which call's late thread
# crashes first, or which call, starting its process, first takes more than the 2 s it has.
NOT_REPEATABLE = {"echo-late-thread-block", "echo-late-thread-writer",
                  "hostile-thread-crashes-late", "hostile-starts-a-process"}

# A copy of echo that is no fault but 65,392 functions: its quick run takes 47 s alone, and the
# standard level has sixteen times its parameters. Only the quick level and info run on it.
QUICK_ONLY = {"echo-every-string-id"}

# Hostile plug-ins for info and call too: those whose output holds nothing of the moment (the
# ones that start a process print its id).
HOSTILE_CALLED = ["hang-at-load", "hang-at-unload", "hang-in-init", "exit-in-call",
                  "prints-and-exits", "crash-at-load", "opens-guard-page", "first-handler-in-call"]

CHECKS_CALLED = ["memory-bounds", "failed-resize", "new-block"]

# A parameter of the run's own: a zero byte, one with the top bit set and a letter.
OWN_PARAMETER = b"\x00\xffa"


def windows(path):
    return "Z:" + os.path.abspath(path)


def quoted(argument):
    return '"%s"' % argument if not argument or " " in argument else argument


class Case:
    def __init__(self, name, arguments, reports=False, cost=1):
        self.name = name
        self.arguments = arguments
        self.reports = reports
        self.cost = cost


def matrix(fixtures, scratch):
    """The cases, by name, in a fixed order; the plug-ins are looked for in fixtures."""
    def stem(path):
        return os.path.basename(path)[:-len(".CVX")]

    def found(pattern):
        return sorted(path for path in glob.glob(os.path.join(fixtures, pattern))
                      if stem(path) not in NOT_REPEATABLE)

    named = [os.path.join(fixtures, name) for name in ("echo.CVX", "kvhush.CVX",
                                                       "misbehaving.CVX")]
    missing = [path for path in named if not os.path.isfile(path)]
    hostile = found("hostile-*.CVX")
    corpus = found("corpus/*.CVX")
    if missing or not found("echo-*.CVX") or not hostile or not corpus:
        sys.exit("validate-snapshot: %s lacks plug-ins: %s" % (
            fixtures, ", ".join(missing) or "echo-*, hostile-* or corpus/*.CVX"))
    echoes = [path for path in found("echo-*.CVX") if stem(path) not in QUICK_ONLY]
    parameter = windows(os.path.join(scratch, "own-parameter.bin"))
    blank = os.path.join(scratch, "with blank")
    cases = []

    def validate(name, plugin, *options, **keywords):
        cases.append(Case(name, ["validate", "--seed", "1", *options, windows(plugin)],
                          **keywords))

    for plugin in echoes + named:
        name = stem(plugin)
        # A copy that hangs on a parameter waits out its time limit in every check.
        cost = 10 if "hang" in name else 1
        validate("validate--" + name, plugin, cost=cost)
        validate("validate-quick--" + name, plugin, "--level", "quick", cost=cost)
        validate("validate-thorough--" + name, plugin, "--level", "thorough", cost=3 * cost)
        validate("validate-jobs-1--" + name, plugin, "--jobs", "1", cost=5 * cost)
        validate("validate-host-version-3--" + name, plugin, "--host-version", "3", cost=cost)
        validate("validate-own-parameters--" + name, plugin, "--param", "250", "--param-file",
                 parameter, cost=cost)
        validate("validate-reports--" + name, plugin, reports=True, cost=cost)
        # In cvhost's own process nothing holds a call to a time limit.
        if "hang" not in name:
            validate("validate-in-process--" + name, plugin, "--in-process", cost=cost)
        validate("validate-blank-folder--" + name, os.path.join(blank, os.path.basename(plugin)),
                 cost=cost)
    for plugin in found("echo-*.CVX"):
        if stem(plugin) in QUICK_ONLY:
            validate("validate-quick--" + stem(plugin), plugin, "--level", "quick", cost=50)
            cases.append(Case("info--" + stem(plugin), ["info", windows(plugin)]))
    for plugin in hostile:
        validate("validate--" + stem(plugin), plugin, "--timeout", "2", cost=20)
    for name in HOSTILE_CALLED:
        plugin = windows(os.path.join(fixtures, "hostile-%s.CVX" % name))
        cases.append(Case("info--hostile-" + name, ["info", "--timeout", "2", plugin]))
        cases.append(Case("call--hostile-" + name,
                          ["call", "--timeout", "2", plugin, "Hostile-Echo", "250"]))
    for plugin in corpus:
        name = "corpus-" + stem(plugin)
        validate("validate--" + name, plugin, cost=10)
        validate("validate-quick--" + name, plugin, "--level", "quick", cost=5)
        if stem(plugin) not in SLOW_AT_THOROUGH:
            validate("validate-thorough--" + name, plugin, "--level", "thorough", cost=30)
    echo, kvhush, misbehaving = (windows(path) for path in named)
    cases.append(Case("info--echo", ["info", echo]))
    cases.append(Case("info--kvhush", ["info", kvhush]))
    cases.append(Case("info--misbehaving", ["info", misbehaving]))
    # Echo-Wait and Kvrt-Pause answer the milliseconds that really passed: called with a
    # parameter they do not wait for, so that the answer is the same every time.
    for function, text in (("Echo-Text", "250"), ("Echo-Wait", "abc")):
        cases.append(Case("call-%s--echo" % function, ["call", echo, function, text]))
    for function, text in (("Kvrt-Version#", "250"), ("Kvrt-Pause", "2001")):
        cases.append(Case("call-%s--kvhush" % function.rstrip("#"),
                          ["call", kvhush, function, text]))
    for check in CHECKS_CALLED:
        for plugin, function in ((echo, "Echo-Text"), (kvhush, "Kvrt-Pause")):
            cases.append(Case("call-check-%s--%s" % (check, function.split("-")[0].lower()),
                              ["call", "--check", check, "--seed", "1", plugin, function,
                               "250"]))
        cases.append(Case("call-check-%s--misbehaving" % check,
                          ["call", "--check", check, "--seed", "1", misbehaving]))
    cases.append(Case("validate-list", ["validate", "--list"]))
    cases.append(Case("validate-list-long", ["validate", "--list", "--long"]))
    cases.append(Case("help", ["--help"]))
    names = [case.name for case in cases]
    assert len(names) == len(set(names)), "two cases of one name"
    return cases


# What differs from run to run, and what it becomes. The summary line of validate and call
# --check ends in "(1.0 s)" (", seed N" before the bracket with --quiet).
SUMMARY_TIME = (re.compile(rb"^(\d+ checks?: \d+ passed, .* skipped \()\d+\.\d( s)", re.M),
                rb"\g<1>#.#\g<2>")
WALL_TIME = (re.compile(rb"^(wall time: )\d+\.\d( ms)", re.M), rb"\g<1>#.#\g<2>")
# A check's peak memory (its process's) differs by some pages from run to run; a check that
# reports none (0, read from the file in cvhost's own process) keeps its 0.
JUNIT_VARIES = [
    (re.compile(rb'(<property name="peak-memory-bytes" value=")[1-9]\d*(")'), rb"\g<1>#\g<2>"),
    (re.compile(rb'( time=")\d+\.\d{3}(")'), rb"\g<1>#.###\g<2>"),
    (re.compile(rb'( timestamp=")[^"]*(")'), rb"\g<1>#\g<2>"),
    (re.compile(rb'( hostname=")[^"]*(")'), rb"\g<1>#\g<2>"),
]
JSON_VARIES = [
    (re.compile(rb'("peakMemoryBytes": )[1-9]\d*'), rb"\g<1>#"),
    (re.compile(rb'("seconds": )\d+\.\d{3}'), rb"\g<1>#.###"),
    (re.compile(rb'^(  "started": )"[^"]*"', re.M), rb'\g<1>"#"'),
    (re.compile(rb'^(  "hostname": )"(?:[^"\\]|\\.)*"', re.M), rb'\g<1>"#"'),
]


def blanked(text, patterns):
    for pattern, replacement in patterns:
        text = pattern.sub(replacement, text)
    return text


def section(title, data):
    return b"---- %s, %d bytes\n%s\n" % (title.encode(), len(data), data)


def environment():
    # cvhost takes options from CVHOST_* variables: none of the caller's may count.
    return {key: value for key, value in os.environ.items()
            if not key.startswith("CVHOST_") and key != "KVHUSH_HOSTILE_WATCHER"}


def run_case(case, cvhost, scratch, out_dir, env):
    arguments = list(case.arguments)
    folder = os.path.join(scratch, "reports", case.name)
    if case.reports:
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        arguments[1:1] = ["--junit", windows(os.path.join(folder, "x.xml")),
                          "--json", windows(os.path.join(folder, "x.json"))]
    start = time.monotonic()
    process = subprocess.Popen(["wine", cvhost, *arguments], cwd=scratch, env=env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, start_new_session=True)
    try:
        out, err = process.communicate(timeout=CASE_LIMIT)
        ended = b"exit code: %d\n" % process.returncode
    except subprocess.TimeoutExpired:
        # Its own process group: what it started under Wine goes with it.
        os.killpg(process.pid, signal.SIGKILL)
        out, err = process.communicate()
        ended = b"exit code: none, stopped after %d s\n" % CASE_LIMIT
    seconds = time.monotonic() - start
    record = (b"cvhost " + " ".join(quoted(a) for a in arguments).encode() + b"\n" + ended +
              section("standard output", blanked(out, [SUMMARY_TIME, WALL_TIME])) +
              section("standard error", blanked(err, [SUMMARY_TIME, WALL_TIME])))
    if case.reports:
        for name in ("x.xml", "x.json"):
            path = os.path.join(folder, name)
            if os.path.exists(path):
                with open(path, "rb") as f:
                    data = f.read()
                record += section(name, blanked(data, JUNIT_VARIES if name == "x.xml"
                                                else JSON_VARIES))
            else:
                record += b"---- %s: not written\n" % name.encode()
        # The failing parameters saved beside the reports, which the repeat lines name.
        for name in sorted(os.listdir(folder)):
            if name not in ("x.xml", "x.json"):
                with open(os.path.join(folder, name), "rb") as f:
                    record += section(name, f.read())
        shutil.rmtree(folder)
    with open(os.path.join(out_dir, case.name + ".txt"), "wb") as f:
        f.write(record)
    return ended.decode().strip(), seconds


def prepare_scratch(cvhost_exe, fixtures, scratch, cases):
    shutil.rmtree(scratch, ignore_errors=True)
    blank = os.path.join(scratch, "with blank")
    os.makedirs(blank)
    os.makedirs(os.path.join(scratch, "reports"))
    shutil.copyfile(cvhost_exe, os.path.join(scratch, "cvhost.exe"))
    with open(os.path.join(scratch, "own-parameter.bin"), "wb") as f:
        f.write(OWN_PARAMETER)
    for case in cases:
        plugin = case.arguments[-1]
        if case.name.startswith("validate-blank-folder--"):
            shutil.copyfile(os.path.join(fixtures, os.path.basename(plugin)),
                            plugin[len("Z:"):])


def snapshot(cvhost_exe, fixtures, out_dir):
    fixtures = os.path.abspath(fixtures)
    os.makedirs(out_dir, exist_ok=True)
    # One run at a time on a folder of fixtures: the scratch folder is in it.
    lock = os.open(fixtures, os.O_RDONLY)
    fcntl.flock(lock, fcntl.LOCK_EX)
    scratch = os.path.join(fixtures, "snapshot")
    cases = matrix(fixtures, scratch)
    prepare_scratch(cvhost_exe, fixtures, scratch, cases)
    cvhost = os.path.join(scratch, "cvhost.exe")
    env = environment()
    print("validate-snapshot: %d cases, %d at once" % (len(cases), os.cpu_count()), flush=True)
    start = time.monotonic()
    times = {}
    done = 0
    # The longest first, so that none is left to run alone at the end.
    ordered = sorted(cases, key=lambda case: -case.cost)
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count()) as pool:
        running = {pool.submit(run_case, case, cvhost, scratch, out_dir, env): case
                   for case in ordered}
        for future in concurrent.futures.as_completed(running):
            case = running[future]
            ended, seconds = future.result()
            times[case.name] = seconds
            done += 1
            print("[%d/%d] %s: %s (%.1f s)" % (done, len(cases), case.name, ended, seconds),
                  flush=True)
    shutil.rmtree(scratch)
    slowest = sorted(times, key=times.get, reverse=True)[:5]
    print("validate-snapshot: %d cases in %.0f s; the slowest: %s" % (
        len(cases), time.monotonic() - start,
        ", ".join("%s %.0f s" % (name, times[name]) for name in slowest)))
    return 0


def cut(line, other, width=240):
    """A long line cut to the part where it first differs from other."""
    if len(line) <= width:
        return line
    at = next((i for i, (a, b) in enumerate(zip(line, other)) if a != b),
              min(len(line), len(other)))
    start = max(0, at - width // 3)
    return (("..." if start else "") + line[start:start + width] +
            ("..." if start + width < len(line) else ""))


def short_diff(a, b, name_a, name_b, most=30):
    """The unified diff of two texts, its first lines, each long line cut around its change."""
    diff = list(difflib.unified_diff(a.splitlines(), b.splitlines(), name_a, name_b, n=1,
                                     lineterm=""))
    shown = diff[:2]
    i = 2
    while i < len(diff):
        # A run of removed lines and the added ones after it, taken pairwise.
        j = i
        while j < len(diff) and diff[j].startswith("-"):
            j += 1
        k = j
        while k < len(diff) and diff[k].startswith("+"):
            k += 1
        if k == i:
            shown.append(cut(diff[i], ""))
            i += 1
            continue
        removed, added = diff[i:j], diff[j:k]
        for mine, theirs in ((removed, added), (added, removed)):
            for n, line in enumerate(mine):
                shown.append(line[0] + cut(line[1:], theirs[n][1:] if n < len(theirs) else ""))
        i = k
    lines = ["    " + line for line in shown[:most]]
    if len(shown) > most:
        lines.append("    ... %d more lines of diff" % (len(shown) - most))
    return "\n".join(lines)


def compare(dir_a, dir_b):
    def cases(folder):
        return {name[:-len(".txt")] for name in os.listdir(folder) if name.endswith(".txt")}

    in_a, in_b = cases(dir_a), cases(dir_b)
    equal = differing = 0
    for name in sorted(in_a | in_b):
        if name not in in_b or name not in in_a:
            print("ONLY IN %s: %s" % (dir_a if name in in_a else dir_b, name))
            differing += 1
            continue
        texts = []
        for folder in (dir_a, dir_b):
            with open(os.path.join(folder, name + ".txt"), "rb") as f:
                texts.append(f.read())
        if texts[0] == texts[1]:
            equal += 1
            continue
        differing += 1
        print("DIFFERS: %s" % name)
        print(short_diff(*(text.decode("utf-8", "backslashreplace") for text in texts),
                         os.path.join(dir_a, name + ".txt"), os.path.join(dir_b, name + ".txt")))
    print("validate-snapshot: %d cases equal, %d differ or are missing on one side"
          % (equal, differing))
    return 1 if differing else 0


def main(arguments):
    if len(arguments) == 3 and arguments[0] == "--compare":
        return compare(arguments[1], arguments[2])
    if len(arguments) != 3 or arguments[0].startswith("-"):
        sys.exit(__doc__.split("\n\n")[-1])
    cvhost_exe, fixtures, out_dir = arguments
    if not os.path.isfile(cvhost_exe) or not os.path.isdir(fixtures):
        sys.exit("validate-snapshot: no such file %s or folder %s" % (cvhost_exe, fixtures))
    if os.path.isdir(out_dir) and os.listdir(out_dir):
        sys.exit("validate-snapshot: %s is not empty" % out_dir)
    if not os.environ.get("KVHUSH_IN_SESSION"):
        # A prefix of its own, so that it neither waits for nor holds up the sessions on the
        # project's prefix.
        os.environ["KVHUSH_WINEPREFIX"] = PREFIX
        session = os.path.join(ROOT, "tools", "wine-session")
        os.execv(session, [session, sys.executable, os.path.abspath(__file__), *arguments])
    return snapshot(cvhost_exe, fixtures, out_dir)


sys.exit(main(sys.argv[1:]))
