#!/usr/bin/python3
"""The manual's recipe for a Linux CI job, run as the manual writes it.

The commands are the lines that begin with "$ " in the section "Running cvhost in CI" of the
CVHOST.txt in the cvhost zip, as its users read it. The machine's set-up (the lines run with
sudo) is not run again: each package it names must be installed here, those that hold the
programs the job runs among them (the 32-bit Wine loader too), and the i386 architecture
enabled before the packages are installed. The job's lines run in one shell, in a new folder
with the zip in it, with an environment of PATH and HOME alone (no display, no Wine variables
of the test session), so that the first of them makes a new Wine prefix: the validate line
once for each case below, each time with the case's file in the plug-in's place, then one
finding's repeat line as the manual says to run it. Each case must end with its exit code,
write both reports, which agree with each other and with the output, and print nothing of
Wine's own on standard error but the two lines that say the prefix was made. The Windows
commands are not run, but must be the Linux job's validate command.

The runs take the quick level from CVHOST_LEVEL, which cvhost reads as it reads --level: these
files end with the exit codes of the default level, and the reports have the same checks, with
a fraction of the calls.

usage: ci_recipe_test.py CVHOST_ZIP PLUGIN ECHO_FOLDER"""
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree
import zipfile

ZIP, PLUGIN, ECHO_FOLDER = sys.argv[1:4]
HEADING = "Running cvhost in CI"

# Each case: its name, the file put in the plug-in's place (None: a file that is no program),
# the exit code the manual promises, and the check that must fail (None: none may).
NOT_A_PROGRAM = b"MZ? no: a text that is no Windows program\r\n"
CASES = (
    ("passing plug-in", PLUGIN, 0, None),
    ("copy without a description", os.path.join(ECHO_FOLDER, "echo-no-description.CVX"), 8,
     "registration-strings"),
    ("copy for a later host", os.path.join(ECHO_FOLDER, "echo-later-edition.CVX"), 6, None),
    ("file that is no program", None, 3, "file-format"),
    ("copy with a decorated entry point", os.path.join(ECHO_FOLDER, "echo-decorated.CVX"), 4,
     "entry-point"),
)
# The case whose finding's repeat line is run again.
REPEATED = "copy without a description"
WINE_DEBUG_LINE = re.compile(r"^[0-9a-f]{4}:(err|warn|fixme|trace):")
PREFIX_MADE = (re.compile(r"^wine: created the configuration directory '.*'$"),
               re.compile(r"^wine: configuration in .* has been updated\.$"))

failures = []


def fail(message):
    failures.append(message)
    print("FAIL " + message)


def manual_text():
    with zipfile.ZipFile(ZIP) as archive:
        names = [n for n in archive.namelist() if n.endswith("/CVHOST.txt")]
        if len(names) != 1:
            sys.exit("FAIL %s: expected one CVHOST.txt, found %s" % (ZIP, names))
        return archive.read(names[0]).decode("utf-8").replace("\r\n", "\n"), names[0]


def section(text):
    """The section's lines: from its heading, underlined, to the next heading."""
    lines = text.split("\n")
    starts = [i for i in range(len(lines) - 1)
              if lines[i] == HEADING and set(lines[i + 1]) == {"-"}]
    if len(starts) != 1:
        sys.exit("FAIL the manual has %d sections \"%s\", expected one" % (len(starts), HEADING))
    body = lines[starts[0] + 2:]
    end = next((i for i in range(len(body) - 1)
                if body[i] and not body[i].startswith(" ") and body[i + 1]
                and set(body[i + 1]) <= {"-", "="}), len(body))
    return body[:end]


def shell_commands(lines):
    """The lines that begin with "$ ", each joined with the lines it continues onto."""
    commands = []
    i = 0
    while i < len(lines):
        line = lines[i].strip()
        i += 1
        if not line.startswith("$ "):
            continue
        command = line[2:]
        while command.endswith("\\") and i < len(lines):
            command = command[:-1].rstrip() + " " + lines[i].strip()
            i += 1
        commands.append(command)
    return commands


def windows_command(lines):
    """The indented cmd.exe command that runs cvhost.exe validate, joined at its ^."""
    for i, line in enumerate(lines):
        stripped = line.strip()
        if line.startswith("  ") and not stripped.startswith("$ ") and \
                "cvhost.exe validate " in stripped:
            command = stripped
            while command.endswith("^") and i + 1 < len(lines):
                i += 1
                command = command[:-1].rstrip() + " " + lines[i].strip()
            return command
    return None


def package_of(path):
    run = subprocess.run(["dpkg-query", "-S", os.path.realpath(path)], capture_output=True,
                         text=True)
    return run.stdout.split(":")[0] + (":i386" if ":i386:" in run.stdout else "") \
        if run.returncode == 0 else None


def installed(package):
    run = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package], capture_output=True,
                         text=True)
    return run.returncode == 0 and run.stdout == "install ok installed"


def check_set_up(set_up, job):
    """The machine's set-up, as far as it can be checked without running it again."""
    installs = [shlex.split(c) for c in set_up if shlex.split(c)[1:3] == ["apt-get", "install"]]
    if len(installs) != 1:
        fail("the set-up installs packages in %d commands, expected one: %s" % (len(installs),
                                                                                 set_up))
        return
    packages = [w for w in installs[0][3:] if not w.startswith("-")]
    for package in packages:
        if not installed(package):
            fail("the set-up names the package %s, which is not installed here" % package)
    # What the job runs, and the loader that Debian's wine script starts for a 32-bit program.
    programs = {shlex.split(c)[0] for c in job} - {"export", "cd"}
    needed = set()
    for program in sorted(programs):
        path = shutil.which(program, path="/usr/bin:/bin")
        if path is None:
            fail("the job runs %s, which is not on the PATH" % program)
            continue
        needed.add(("program " + program, package_of(path)))
        if program == "wine":
            with open(os.path.realpath(path), errors="replace") as script:
                loaders = re.findall(r"^wine32=(\S+)$", script.read(), re.M)
            if len(loaders) != 1:
                fail("%s names no 32-bit loader (wine32=...)" % os.path.realpath(path))
            else:
                needed.add(("32-bit loader " + loaders[0], package_of(loaders[0])))
    for what, package in sorted(needed):
        if package not in packages:
            fail("the job's %s is of the package %s, which the set-up does not install "
                 "(it installs %s)" % (what, package, " ".join(packages)))
    if any(p.endswith(":i386") for p in packages):
        architecture = ["sudo", "dpkg", "--add-architecture", "i386"]
        order = [shlex.split(c) for c in set_up]
        if architecture not in order or order.index(architecture) > order.index(installs[0]):
            fail("the set-up installs packages of the i386 architecture without enabling it "
                 "first (sudo dpkg --add-architecture i386)")


def option(words, name):
    return words[words.index(name) + 1] if name in words[:-1] else None


def check_reports(name, folder, code, failing, output, junit_name, json_name):
    """Both reports of one case: the exit code and its reason, and every check's verdict the
    same in each and in the output; only the case's own check failed."""
    try:
        junit = ElementTree.parse(os.path.join(folder, junit_name)).getroot()
    except (OSError, ElementTree.ParseError) as error:
        fail("%s: no JUnit report that parses: %s" % (name, error))
        return None
    try:
        with open(os.path.join(folder, json_name), encoding="utf-8") as f:
            report = json.load(f)
    except (OSError, ValueError) as error:
        fail("%s: no JSON report that parses: %s" % (name, error))
        return None
    suites = junit.findall("testsuite")
    properties = {p.get("name"): p.get("value")
                  for s in suites for p in s.findall("properties/property")}
    if properties.get("exit-code") != str(code) or not properties.get("exit-reason"):
        fail("%s: the JUnit report's exit-code and exit-reason are %r and %r, expected %d and "
             "a reason" % (name, properties.get("exit-code"), properties.get("exit-reason"), code))
    if report.get("exitCode") != code or not report.get("exitReason"):
        fail("%s: the JSON report's exitCode and exitReason are %r and %r, expected %d and a "
             "reason" % (name, report.get("exitCode"), report.get("exitReason"), code))
    verdicts = {c["name"]: c["verdict"] for c in report.get("checks", [])}
    testcases = [t for s in suites for t in s.findall("testcase")]
    junit_verdicts = {}
    for testcase in testcases:
        kinds = [k for k in ("failure", "error", "skipped") if testcase.find(k) is not None]
        junit_verdicts[testcase.get("name")] = kinds[0] if kinds else "pass or warn"
    if sorted(junit_verdicts) != sorted(verdicts) or not verdicts:
        fail("%s: the JUnit report's testcases %s are not the JSON report's checks %s"
             % (name, sorted(junit_verdicts), sorted(verdicts)))
    as_junit = {"pass": "pass or warn", "warn": "pass or warn", "fail": "failure",
                "error": "error", "skip": "skipped"}
    for check, verdict in verdicts.items():
        if junit_verdicts.get(check) != as_junit.get(verdict):
            fail("%s: %s is %s in the JSON report, but %s in the JUnit report"
                 % (name, check, verdict, junit_verdicts.get(check)))
        line = next((l for l in output.splitlines()
                     if l.split("  ", 1)[-1].split(":")[0] == check), None)
        if line is None or line.split("  ")[0].lower() != verdict:
            fail("%s: %s is %s in the JSON report, but the output says %r"
                 % (name, check, verdict, line))
    broken = sorted(c for c, v in verdicts.items() if v in ("fail", "error"))
    if broken != ([failing] if failing else []):
        fail("%s: the checks that failed are %s, expected %s" % (name, broken,
                                                              [failing] if failing else []))
    return report


def main():
    text, manual = manual_text()
    lines = section(text)
    commands = shell_commands(lines)
    set_up = [c for c in commands if c.startswith("sudo ")]
    job = [c for c in commands if not c.startswith("sudo ")]
    validates = [c for c in job if " validate " in c]
    if len(validates) != 1 or job[-1] != validates[0]:
        sys.exit("FAIL %s: expected the job's commands to end in its one validate command, "
                 "got %s" % (manual, job))
    validate = validates[0]
    words = shlex.split(validate)
    program = words[:words.index("validate")]
    plugin_name = words[-1]
    junit_name, json_name = option(words, "--junit"), option(words, "--json")
    if not junit_name or not json_name:
        sys.exit("FAIL %s: the validate command writes no JUnit and JSON reports: %s"
                 % (manual, validate))
    print("the recipe's set-up: " + " | ".join(set_up))
    print("the recipe's job:    " + " | ".join(job))
    check_set_up(set_up, job)

    windows = windows_command(lines)
    expected = " ".join([program[-1].replace("/", "\\")] + words[len(program):])
    if windows is None or " ".join(windows.split()) != expected:
        fail("the Windows command is %r, expected the Linux job's: %r" % (windows, expected))

    work = tempfile.mkdtemp(prefix="ci-recipe-")
    folder, results, home = (os.path.join(work, d) for d in ("job", "results", "home"))
    for d in (folder, results, home):
        os.mkdir(d)
    shutil.copy(ZIP, folder)
    environment = {"PATH": "/usr/bin:/bin", "HOME": home, "CVHOST_LEVEL": "quick"}
    cases = []
    for number, (name, plugin, code, failing) in enumerate(CASES):
        source = os.path.join(work, "case-%d.CVX" % number)
        if plugin is None:
            with open(source, "wb") as f:
                f.write(NOT_A_PROGRAM)
        else:
            shutil.copy(plugin, source)
        cases.append((number, name, source, code, failing))
    # The repeated case runs last, so that its file is in place for the repeat line.
    cases.sort(key=lambda c: c[1] == REPEATED)
    reports = " ".join(shlex.quote(r) for r in (junit_name, json_name))
    script = ["set -eu", "cd " + shlex.quote(folder)] + job[:-1] + [
        "export -p >%s/exports" % shlex.quote(results),
        "printf '%%s\\n' \"${WINEPREFIX:-$HOME/.wine}\" >%s/prefix" % shlex.quote(results)]
    for number, name, source, code, failing in cases:
        out = shlex.quote(os.path.join(results, str(number)))
        script += ["cp %s %s" % (shlex.quote(source), shlex.quote(plugin_name)),
                   "rm -f " + reports,
                   "status=0",
                   "{ %s\n} >%s.out 2>%s.err || status=$?" % (validate, out, out),
                   "echo $status >%s.status" % out,
                   "for r in %s; do if [ -f \"$r\" ]; then mv \"$r\" %s.\"$r\"; fi; done"
                   % (reports, out)]
    prefix = None

    def stop(signum, frame):
        raise SystemExit("stopped by signal %d" % signum)

    signal.signal(signal.SIGTERM, stop)
    try:
        with open(os.path.join(work, "job.out"), "wb") as log:
            run = subprocess.run(["sh", "-c", "\n".join(script)], env=environment,
                                 stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        if os.path.exists(os.path.join(results, "prefix")):
            with open(os.path.join(results, "prefix")) as f:
                prefix = f.read().strip()
        if run.returncode != 0:
            with open(os.path.join(work, "job.out"), errors="replace") as f:
                fail("the job's commands ended with exit code %d:\n%s" % (run.returncode,
                                                                          f.read()))
            return 1
        first_run = cases[0][0]
        for number, name, source, code, failing in sorted(cases):
            base = os.path.join(results, str(number))
            with open(base + ".status") as f:
                status = int(f.read())
            with open(base + ".out", encoding="utf-8", errors="replace") as f:
                output = f.read()
            with open(base + ".err", encoding="utf-8", errors="replace") as f:
                errors = f.read().splitlines()
            if status != code:
                fail("%s: exit code %d, expected %d; it printed:\n%s%s"
                     % (name, status, code, output, "\n".join(errors)))
            allowed = list(PREFIX_MADE) if number == first_run else []
            for line in errors:
                if allowed and allowed[0].match(line):
                    allowed.pop(0)
                else:
                    fail("%s: standard error holds %r, expected %s" % (
                        name, line, "only the two lines of a new prefix"
                        if number == first_run else "nothing"))
            if allowed:
                fail("%s: the run in the new prefix did not say that it made it" % name)
            report = check_reports(name, results, code, failing, output,
                                   "%d.%s" % (number, junit_name), "%d.%s" % (number, json_name))
            if report is not None and name == REPEATED:
                repeats = [c["repeat"] for c in report["checks"] if c["verdict"] == "fail"]
                if not repeats or not repeats[0].startswith("cvhost "):
                    fail("%s: no repeat line that begins with cvhost: %s" % (name, repeats))
                    continue
                # As the manual says: the program as the job runs it, then the rest of the line.
                command = " ".join(shlex.quote(w) for w in program) + repeats[0][len("cvhost"):]
                again = subprocess.run(
                    ["sh", "-c", "set -eu; cd %s; . %s/exports; %s" % (
                        shlex.quote(folder), shlex.quote(results), command)],
                    env=environment, stdin=subprocess.DEVNULL, capture_output=True, text=True)
                if again.returncode != 8 or ("FAIL  %s: " % failing) not in again.stdout:
                    fail("%s: the repeat line, run as %r, ended with %d, expected 8 and %s "
                         "failing again; it printed:\n%s%s" % (
                             name, command, again.returncode, failing, again.stdout,
                             again.stderr))
                else:
                    print("ok   %s: the repeat line %r fails the same way" % (name, command))
            if not [f for f in failures if f.startswith(name + ":")]:
                print("ok   %s: exit code %d, both reports agree, nothing of Wine's on "
                      "standard error" % (name, code))
    finally:
        if prefix:
            subprocess.run(["wineserver", "-k"], env=dict(environment, WINEPREFIX=prefix),
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        shutil.rmtree(work, ignore_errors=True)
    if prefix and not prefix.startswith(folder + "/"):
        fail("the job's Wine prefix %s is not in the job's folder %s" % (prefix, folder))
    if failures:
        print("%d of the recipe's promises failed" % len(failures))
        return 1
    print("ok   the manual's CI recipe runs as written: exit codes %s"
          % ", ".join(str(c[2]) for c in CASES))
    return 0


if __name__ == "__main__":
    sys.exit(main())
