#!/usr/bin/python3
"""What cvhost validate writes for machines and for the reader who repeats a finding.

JUnit XML as CI systems read it: well-formed UTF-8, one testcase a check in the run's order, a
failure element for a broken rule and an error element for a crash, with the whole message, a
skipped element for each skipped check, a warning as a property and in the output of a passed
testcase, the counts, the timestamp and host name on the suite, and the seed, level, host
version, cvhost's version and the run's exit code and its reason as properties; a plug-in path in the system's code page arrives as
the same characters in UTF-8; each testcase's class names the plug-in's file. JSON with the same,
its format's version, every check's description, calls, repeat line and finding as data, the
seeds as text too; on standard output alone with --json -. A failing parameter that no command
line carries is saved beside the report, and its repeat line, pasted into a POSIX shell as
printed, fails the same way again; so do the other kinds of repeat line. Every JSON report read
here is kept in KEPT_FOLDER, for json_reports_schema.

usage: validate_reports_test.py WINE_RUN CVHOST ECHO_FOLDER KEPT_FOLDER"""
import datetime
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

WINE_RUN, CVHOST, ECHO_FOLDER, KEPT_FOLDER = sys.argv[1:5]


def cvhost(*arguments):
    run = subprocess.run([WINE_RUN, CVHOST, *arguments], capture_output=True)
    return run.returncode, run.stdout.decode("cp1252", "replace")


KEPT = []


def keep_json(data):
    """Keeps a JSON report's bytes for json_reports_schema, under this test's name."""
    KEPT.append(None)
    name = "validate_reports-%d-%d.json" % (os.getpid(), len(KEPT))
    with open(os.path.join(KEPT_FOLDER, name), "wb") as f:
        f.write(data)


def read_json(path):
    """A JSON report, kept for json_reports_schema."""
    with open(path, "rb") as f:
        data = f.read()
    keep_json(data)
    return json.loads(data.decode("utf-8"))


def listed_checks():
    """The standard level's checks, in order, each with its description."""
    code, output = cvhost("validate", "--list", "--level", "standard")
    assert code == 0, output
    return [(line.split("  ")[0], line.split("  ", 1)[1].strip()) for line in output.splitlines()]


DESCRIPTIONS = dict(listed_checks())
CHECKS = [name for name, _ in listed_checks()]
# The checks up to CallInit's, which run whether or not the plug-in takes the host's version.
BEFORE_CALLS = CHECKS[:CHECKS.index("init-block") + 1]
VERSION = cvhost("--version")[1].split()[-1]


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def validate(plugin, report, *options, kind="--junit"):
    return cvhost("validate", kind, windows_path(report), *options, windows_path(plugin))


def finding(output, check):
    """The verdict and message of a check's line in a run's output."""
    for line in output.splitlines():
        verdict, _, rest = line.partition("  ")
        if rest.startswith(check + ": ") or rest == check:
            return verdict, rest[len(check) + 2:]
    return None, None


def repeat_line(message):
    return message.split("repeat with: ", 1)[1] if "repeat with: " in message else None


def in_posix_shell(line):
    """A repeat line as a reader pastes it into sh, with cvhost a command that runs cvhost.exe."""
    script = 'cvhost() { "$WINE_RUN" "$CVHOST" "$@"; }\n' + line + "\n"
    run = subprocess.run(["/bin/sh", "-c", script], capture_output=True,
                         env=dict(os.environ, WINE_RUN=WINE_RUN, CVHOST=CVHOST))
    return run.returncode, run.stdout.decode("cp1252", "replace")


class ReportTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.folder)

    def read(self, report):
        with open(report, "rb") as f:
            data = f.read()
        self.assertTrue(data.startswith(b'<?xml version="1.0" encoding="UTF-8"?>'), data[:60])
        return ElementTree.fromstring(data)

    def test_failures_and_skips_of_a_faulty_copy(self):
        report = os.path.join(self.folder, "report.xml")
        code, output = validate(os.path.join(ECHO_FOLDER, "echo-no-init-reply.CVX"), report,
                                "--seed", "9")
        self.assertEqual(code, 8, output)
        root = self.read(report)
        self.assertEqual(root.tag, "testsuites")
        suites = root.findall("testsuite")
        self.assertEqual(len(suites), 1)
        for element in (root, suites[0]):
            self.assertEqual((element.get("tests"), element.get("failures"), element.get("skipped"),
                              element.get("errors")),
                             (str(len(CHECKS)), "2", str(len(CHECKS) - len(BEFORE_CALLS)), "0"),
                             element.tag)
        self.assertRegex(suites[0].get("timestamp"), r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertTrue(suites[0].get("hostname"), "the suite names the machine")
        properties = {p.get("name"): p.get("value")
                      for p in suites[0].findall("properties/property")}
        self.assertEqual(properties, {"seed": "9", "level": "standard", "host-version": "4",
                                      "cvhost-version": VERSION, "exit-code": "8",
                                      "exit-reason": "a check failed or ended in error: "
                                                     "init-reply, init-repeat"})
        cases = suites[0].findall("testcase")
        self.assertEqual([c.get("name") for c in cases], CHECKS)
        failed = {c.get("name"): c.find("failure") for c in cases if c.find("failure") is not None}
        self.assertEqual(sorted(failed), ["init-repeat", "init-reply"])
        for name, failure in failed.items():
            self.assertIn("no reply", failure.get("message"), name)
            self.assertEqual(failure.text, failure.get("message"), name)
            self.assertIn("FAIL  %s: %s" % (name, failure.get("message")), output)
        skipped = [c.get("name") for c in cases if c.find("skipped") is not None]
        self.assertEqual(skipped, CHECKS[len(BEFORE_CALLS):])
        for case in cases:
            # The plug-in's file name, its full stops as underscores.
            self.assertEqual(case.get("classname"), "cvhost.validate.echo-no-init-reply_CVX")
            self.assertGreaterEqual(float(case.get("time")), 0.0)
            # What the check's process had in use at most, for each check that ran to its end
            # in a process of its own (those that read the file only run in validate's).
            peaks = [p.get("value") for p in case.findall("properties/property")
                     if p.get("name") == "peak-memory-bytes"]
            self.assertLessEqual(len(peaks), 1, case.get("name"))
            if case.get("name") in ("init-reply", "init-repeat", "init-block"):
                self.assertEqual(len(peaks), 1, case.get("name"))
            for peak in peaks:
                self.assertGreater(int(peak), 1 << 20, case.get("name"))

    def test_crashes_errors_quotes_and_warnings(self):
        report = os.path.join(self.folder, "report.xml")
        code, output = validate(os.path.join(ECHO_FOLDER, "echo-crash-on-one-parameter.CVX"),
                                report, "--seed", "9", "--only", "memory-bounds,init-reply")
        self.assertEqual(code, 8, output)
        suite = self.read(report).find("testsuite")
        self.assertEqual((suite.get("tests"), suite.get("failures"), suite.get("errors")),
                         ("2", "0", "1"))
        self.assertIsNone(suite.find("testcase/failure"), "a crash is no broken rule")
        error = suite.find("testcase/error")
        self.assertIn('"Echo-Text" with the parameter "7"', error.get("message"))
        self.assertEqual(error.text, error.get("message"))
        self.assertIn("ERROR  memory-bounds: %s" % error.get("message"), output)
        code, output = validate(os.path.join(ECHO_FOLDER, "echo-terminated-answer.CVX"), report,
                                "--seed", "9", "--only", "answer-terminator,init-reply")
        self.assertEqual(code, 0, output)
        suite = self.read(report).find("testsuite")
        self.assertEqual((suite.get("tests"), suite.get("failures"), suite.get("skipped")),
                         ("2", "0", "0"))
        case = [c for c in suite.findall("testcase") if c.get("name") == "answer-terminator"][0]
        warning = {p.get("name"): p.get("value") for p in case.iter("property")}["warning"]
        self.assertIn('every answer of function 0 "Echo-Text" ends in a zero byte', warning)
        self.assertEqual(case.find("system-out").text, "warning: " + warning)
        self.assertIn("warn  answer-terminator: %s" % warning, output)

    def test_a_plugin_named_in_the_code_page(self):
        named = os.path.join(self.folder, "\u00e9cho & \u00fc.CVX")
        shutil.copy(os.path.join(ECHO_FOLDER, "echo.CVX"), named)
        report = os.path.join(self.folder, "report.xml")
        code, output = validate(named, report, "--only", "file-format,memory-bounds")
        self.assertEqual(code, 0, output)
        suite = self.read(report).find("testsuite")
        self.assertEqual(suite.get("name"), windows_path(named))
        self.assertEqual([c.get("name") for c in suite.findall("testcase")],
                         ["file-format", "memory-bounds"])
        self.assertEqual([c.get("classname") for c in suite.findall("testcase")],
                         ["cvhost.validate.\u00e9cho & \u00fc_CVX"] * 2)
        self.assertEqual(suite.get("failures"), "0")

    def test_json_says_everything_the_run_knows(self):
        report = os.path.join(self.folder, "report.json")
        plugin = os.path.join(ECHO_FOLDER, "echo-crash-on-42.CVX")
        code, output = validate(plugin, report, "--seed", "0x10", "--host-version", "5",
                                "--only", "init-*,memory-bounds", "--skip", "init-block",
                                kind="--json")
        self.assertEqual(code, 8, output)
        run = read_json(report)
        self.assertEqual((run["cvhost"], run["plugin"], run["seed"], run["level"],
                          run["hostVersion"]),
                         (VERSION, windows_path(plugin), 16, "standard", 5))
        self.assertEqual(run["summary"], {"pass": 2, "fail": 0, "error": 1, "warn": 0, "skip": 0})
        self.assertEqual((run["exitCode"], run["exitReason"]),
                         (8, "a check failed or ended in error: memory-bounds"))
        self.assertEqual([c["name"] for c in run["checks"]],
                         ["init-reply", "init-repeat", "memory-bounds"])
        self.assertEqual(run["formatVersion"], 1)
        for check in run["checks"]:
            verdict, message = finding(output, check["name"])
            self.assertEqual(check["verdict"], {"pass": "pass", "ERROR": "error"}[verdict],
                             check["name"])
            self.assertEqual(check["description"], DESCRIPTIONS[check["name"]], check["name"])
            # The message without its repeat line, which repeat gives apart.
            self.assertEqual(check["repeat"], repeat_line(message), check["name"])
            self.assertEqual(check["message"] + ("; repeat with: " + check["repeat"]
                                                 if check["repeat"] else ""),
                             message, check["name"])
            self.assertGreater(check["calls"], 0, check["name"])
            self.assertGreaterEqual(check["seconds"], 0, check["name"])
            self.assertIsNone(check["sameFaultAs"], check["name"])
        crash = run["checks"][2]
        self.assertEqual(crash["repeat"],
                         "cvhost call --check memory-bounds --seed 16 --host-version 5 %s "
                         "Echo-Text 42" % ('"%s"' % windows_path(plugin)))
        # The crash as data: what the message says, in fields of their own.
        at = re.search(r"by the instruction at 0x([0-9a-f]{8}) \(in the plug-in's image at offset "
                       r"0x([0-9a-f]+)\)", crash["message"])
        self.assertIsNotNone(at, crash["message"])
        parameter = crash["finding"]["parameter"]
        self.assertGreaterEqual(parameter.pop("number"), 1)
        self.assertEqual(parameter, {"seed": "16", "label": 'the parameter "42" (2 bytes)',
                                     "size": 2, "bytes": "3432", "file": None})
        del crash["finding"]["parameter"]
        self.assertEqual(crash["finding"], {
            "rule": "access-violation", "kind": "crash", "phase": "call", "callKind": 3,
            "function": {"index": 0, "name": "Echo-Text"}, "condition": "on a plain host",
            "access": "write", "address": 0,
            "instruction": {"address": int(at.group(1), 16), "inPlugin": True, "module": None,
                            "offset": int(at.group(2), 16), "calledFromOffset": None},
            "handle": None, "exception": 0xC0000005, "detail": None})
        for check in run["checks"][:2]:
            self.assertIsNone(check["finding"], check["name"])

    def test_json_on_standard_output(self):
        """--json - writes the report to standard output, which carries nothing else, and makes
        no file named -: the run's lines go to standard error, a fault that several checks find
        printed once; with cvhost's own process for the checks too, whose standard output a
        plug-in closes there. --json - with --junit - is refused before any check runs."""
        cases = [
            ("echo-terminator", ["--only", "memory-bounds,answer-written"], 8,
             ["FAIL  memory-bounds: plug-in fault: write at ",
              "FAIL  answer-written: the same fault as memory-bounds (see above)"]),
            ("echo-standard-output-closed", ["--in-process", "--only", "process-state"], 0,
             ["warn  process-state: closed the process's standard output"]),
        ]
        for fault, options, expected, lines in cases:
            run = subprocess.run([WINE_RUN, CVHOST, "validate", "--seed", "3", "--json", "-",
                                  *options, windows_path(os.path.join(ECHO_FOLDER, fault + ".CVX"))],
                                 capture_output=True, cwd=self.folder)
            errors = run.stderr.decode("cp1252", "replace")
            self.assertEqual(run.returncode, expected, "%s: %s" % (fault, errors))
            keep_json(run.stdout)
            report = json.loads(run.stdout.decode("utf-8"))
            self.assertEqual([c["name"] for c in report["checks"]],
                             options[-1].split(","), fault)
            shown = errors.splitlines()
            self.assertTrue(shown[0].startswith("cvhost validate "), "%s: %s" % (fault, errors))
            for line in lines:
                self.assertTrue(any(s.startswith(line) for s in shown),
                                "%s: no line [%s] on standard error:\n%s" % (fault, line, errors))
            self.assertEqual(os.listdir(self.folder), [], fault)
        run = subprocess.run([WINE_RUN, CVHOST, "validate", "--json", "-", "--junit", "-",
                              windows_path(os.path.join(ECHO_FOLDER, "echo.CVX"))],
                             capture_output=True, cwd=self.folder)
        self.assertEqual((run.returncode, run.stdout), (2, b""))
        self.assertIn(b"--junit - and --json - cannot both go to standard output", run.stderr)

    def test_the_whole_seed_and_the_start(self):
        """Seeds with the top bit and the bottom bit set, and every bit, as given, in the first
        line and both reports; the start is the time the run began, as the system's clock gave
        it (UTC), between the test's readings of it before and after the run."""
        junit = os.path.join(self.folder, "report.xml")
        json_file = os.path.join(self.folder, "report.json")
        plugin = windows_path(os.path.join(ECHO_FOLDER, "echo.CVX"))
        for given, seed in (("0x8000000000000001", 9223372036854775809),
                            ("18446744073709551615", 18446744073709551615)):
            before = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
            code, output = cvhost("validate", "--seed", given, "--only", "file-format,init-reply",
                                  "--junit", windows_path(junit), "--json",
                                  windows_path(json_file), plugin)
            after = datetime.datetime.now(datetime.timezone.utc)
            self.assertEqual(code, 0, output)
            self.assertIn(": seed %d (--seed %d repeats this run)," % (seed, seed),
                          output.splitlines()[0])
            suite = self.read(junit).find("testsuite")
            properties = {p.get("name"): p.get("value")
                          for p in suite.findall("properties/property")}
            self.assertEqual(properties["seed"], str(seed))
            run = read_json(json_file)
            # As a number, and as a text that a reader whose numbers are doubles keeps whole.
            self.assertEqual((run["seed"], run["seedText"], run["roundSeeds"]),
                             (seed, str(seed), [str(seed)]))
            for started in (suite.get("timestamp"), run["started"]):
                at = datetime.datetime.strptime(started, "%Y-%m-%dT%H:%M:%SZ").replace(
                    tzinfo=datetime.timezone.utc)
                self.assertTrue(before <= at <= after,
                                "%s is not between %s and %s" % (started, before, after))

    def test_the_thorough_rounds_seeds(self):
        """The seeds of the thorough level's rounds, as the first line names them, as text."""
        json_file = os.path.join(self.folder, "report.json")
        code, output = cvhost("validate", "--seed", "18446744073709551615", "--level", "thorough",
                              "--only", "file-format", "--json", windows_path(json_file),
                              windows_path(os.path.join(ECHO_FOLDER, "echo.CVX")))
        self.assertEqual(code, 0, output)
        rounds = re.search(r", each check also with the seeds (\d+) and (\d+), ",
                           output.splitlines()[0])
        self.assertIsNotNone(rounds, output)
        self.assertEqual(read_json(json_file)["roundSeeds"],
                         ["18446744073709551615", rounds.group(1), rounds.group(2)])

    def test_a_refused_host_version_and_a_pass(self):
        """The run's exit code and its reason, in both reports: 6 for a plug-in that refuses the
        host's version, whose calls all skip, with --strict too; 0 for one that takes it."""
        plugin = os.path.join(ECHO_FOLDER, "echo-later-edition.CVX")
        junit = os.path.join(self.folder, "report.xml")
        json_file = os.path.join(self.folder, "report.json")
        reason = ("the plug-in did not take host interface version 4 in CallInit (see "
                  "init-reply), so no check called its functions, as no host of that version "
                  "would; for a plug-in made for a later edition of the host, validate it with "
                  "--host-version N, N that edition's version")
        for options in ([], ["--strict"]):
            code, output = cvhost("validate", "--seed", "3", *options, "--junit",
                                  windows_path(junit), "--json", windows_path(json_file),
                                  windows_path(plugin))
            self.assertEqual(code, 6, output)
            self.assertEqual(output.splitlines()[-1], "exit code 6: " + reason, options)
            suite = self.read(junit).find("testsuite")
            properties = {p.get("name"): p.get("value")
                          for p in suite.findall("properties/property")}
            self.assertEqual((properties["exit-code"], properties["exit-reason"]), ("6", reason))
            self.assertEqual((suite.get("failures"), suite.get("errors"), suite.get("skipped")),
                             ("0", "0", str(len(CHECKS) - len(BEFORE_CALLS))), options)
            case = [c for c in suite.findall("testcase") if c.get("name") == "init-reply"][0]
            warning = {p.get("name"): p.get("value") for p in case.iter("property")}["warning"]
            self.assertIn("validate it with --host-version 5", warning)
            run = read_json(json_file)
            self.assertEqual((run["exitCode"], run["exitReason"]), (6, reason), options)
            self.assertEqual(run["summary"]["skip"], len(CHECKS) - len(BEFORE_CALLS))
        code, output = cvhost("validate", "--seed", "3", "--host-version", "5", "--json",
                              windows_path(json_file), windows_path(plugin))
        self.assertEqual(code, 0, output)
        run = read_json(json_file)
        self.assertEqual((run["exitCode"], run["exitReason"]),
                         (0, "no check failed or ended in error"))

    def test_a_saved_parameter_repeats_in_a_posix_shell(self):
        # Only the random parameters are short binary texts: no command line carries one, so
        # validate saves it beside the report, and the repeat line names the file.
        report = os.path.join(self.folder, "report.xml")
        plugin = os.path.join(ECHO_FOLDER, "echo-crash-on-binary-text.CVX")
        code, output = validate(plugin, report, "--seed", "7", "--only", "memory-bounds",
                                "--no-shrink")
        self.assertEqual(code, 8, output)
        verdict, message = finding(output, "memory-bounds")
        self.assertEqual(verdict, "ERROR", output)
        saved = re.search(r"--param-file \"([^\"]+)\"", repeat_line(message) or "")
        self.assertIsNotNone(saved, message)
        self.assertTrue(saved.group(1).startswith(windows_path(self.folder) + "\\"), message)
        name = saved.group(1).rsplit("\\", 1)[1]
        self.assertRegex(name, r"^memory-bounds-7-\d+\.bin$")
        with open(os.path.join(self.folder, name), "rb") as f:
            shown = re.search(r'with the parameter "(.*?)" \((\d+) bytes\)', message)
            self.assertEqual(len(f.read()), int(shown.group(2)), message)
        code, again = in_posix_shell(repeat_line(message))
        self.assertEqual(code, 8, again)
        self.assertEqual(finding(again, "memory-bounds")[0], "ERROR", again)
        self.assertEqual(repeat_line(finding(again, "memory-bounds")[1]), repeat_line(message))

    def test_every_kind_of_repeat_line_repeats_in_a_posix_shell(self):
        cases = [
            # A text on the command line, a parameter by its number and the smallest one found
            # to fail the same way in hexadecimal, two calls in a row, a whole check, a check of
            # CallInit.
            ("echo-write-after-failed-resize", "failed-resize", "FAIL", []),
            ("echo-crash-on-binary-text", "memory-bounds", "ERROR", ["--no-shrink"]),
            ("echo-crash-on-binary-text", "memory-bounds", "ERROR", []),
            ("echo-new-block-only", "new-block", "FAIL", []),
            ("echo-unknown-index", "unknown-index", "ERROR", []),
            ("echo-init-writes-byte-28", "init-block", "FAIL", []),
        ]
        forms = []
        for fault, check, verdict, options in cases:
            code, output = cvhost("validate", "--seed", "3", "--only", check, *options,
                                  windows_path(os.path.join(ECHO_FOLDER, fault + ".CVX")))
            self.assertEqual(code, 8, output)
            found, message = finding(output, check)
            self.assertEqual(found, verdict, "%s: %s" % (fault, output))
            line = repeat_line(message)
            self.assertTrue(line and line.startswith("cvhost call --check %s " % check), message)
            code, again = in_posix_shell(line)
            self.assertEqual(code, 8, "%s: %s\n%s" % (fault, line, again))
            self.assertEqual(finding(again, check)[0], verdict, "%s: %s\n%s" % (fault, line, again))
            self.assertEqual(repeat_line(finding(again, check)[1] or ""), line, fault)
            forms.append(line)
        self.assertIn(" --parameter ", forms[1])
        self.assertIn(" --param-hex ", forms[2])


class JobsTest(unittest.TestCase):
    """However many checks run at once, the run says the same, in the same order."""

    def test_the_same_run_whatever_the_jobs(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        # A crash, a broken rule and a warning; and a plug-in that passes.
        for fault in ("echo-crash-on-42", "echo-answer-in-parameter", "echo-terminated-answer",
                      "echo"):
            plugin = windows_path(os.path.join(ECHO_FOLDER, fault + ".CVX"))
            runs = []
            for jobs in (["--jobs", "1"], ["--jobs", "3"], []):
                junit = os.path.join(folder, "%s-%d.xml" % (fault, len(runs)))
                json_file = os.path.join(folder, "%s-%d.json" % (fault, len(runs)))
                code, output = cvhost("validate", "--seed", "11", *jobs,
                                      "--junit", windows_path(junit),
                                      "--json", windows_path(json_file), plugin)
                lines = output.splitlines()
                # The first line says how many at once, the last how long it took.
                shown = [re.sub(r"\(\d+ at once\)", "", lines[0])] + lines[1:-1] + \
                    [lines[-1].split(" (")[0]]
                report = read_json(json_file)
                for key in ("seconds", "started", "jobs"):
                    del report[key]
                for check in report["checks"]:
                    del check["seconds"], check["peakMemoryBytes"]
                tree = ElementTree.parse(junit)
                for element in tree.iter():
                    for key in ("time", "timestamp"):
                        element.attrib.pop(key, None)
                    if element.get("name") == "peak-memory-bytes":
                        element.set("value", "")
                runs.append((code, shown, report, ElementTree.tostring(tree.getroot())))
            for jobs, run in zip(("--jobs 3", "the default"), runs[1:]):
                for part, what in enumerate(("exit code", "output", "JSON", "JUnit")):
                    self.assertEqual(run[part], runs[0][part],
                                     "%s: the %s with %s and with --jobs 1" % (fault, what, jobs))


class OptionsTest(unittest.TestCase):
    """What a CI job sets once in its environment, and what an author types over it."""

    def run_with(self, variables, *arguments):
        environment = {k: v for k, v in os.environ.items() if not k.startswith("CVHOST_")}
        run = subprocess.run([WINE_RUN, CVHOST, "validate", *arguments],
                             capture_output=True, env=dict(environment, **variables))
        return (run.returncode, run.stdout.decode("cp1252", "replace"),
                run.stderr.decode("cp1252", "replace"))

    def test_options_from_the_environment(self):
        echo = windows_path(os.path.join(ECHO_FOLDER, "echo.CVX"))
        cases = [
            ({"CVHOST_SEED": "77"}, [], "seed 77 (--seed 77 repeats this run)"),
            ({"CVHOST_SEED": "0x10"}, [], "seed 16 ("),
            ({"CVHOST_SEED": "77"}, ["--seed", "5"], "seed 5 ("),
            ({"CVHOST_LEVEL": "quick"}, [], ", level quick,"),
            ({"CVHOST_LEVEL": "quick"}, ["--level", "thorough"], ", level thorough,"),
            ({"CVHOST_JOBS": "1"}, [], "(1 at once)"),
            ({"CVHOST_JOBS": "1"}, ["-j", "2"], "(2 at once)"),
            ({"CVHOST_TIMEOUT": "3"}, [], "each call with 3 s to return"),
            ({"CVHOST_TIMEOUT": "3"}, ["--timeout", "4"], "each call with 4 s to return"),
        ]
        for variables, arguments, says in cases:
            code, out, err = self.run_with(variables, *arguments, "--only", "file-format", echo)
            self.assertEqual(code, 0, "%s %s: %s%s" % (variables, arguments, out, err))
            self.assertIn(says, out.splitlines()[0], "%s %s" % (variables, arguments))

    def test_reports_named_in_the_environment(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        echo = windows_path(os.path.join(ECHO_FOLDER, "echo.CVX"))
        junit, json_file, other = (os.path.join(folder, n) for n in ("r.xml", "r.json", "o.xml"))
        code, out, err = self.run_with({"CVHOST_JUNIT": windows_path(junit),
                                        "CVHOST_JSON": windows_path(json_file)},
                                       "--only", "file-format", echo)
        self.assertEqual(code, 0, out + err)
        self.assertEqual(ElementTree.parse(junit).find("testsuite/testcase").get("name"),
                         "file-format")
        self.assertEqual([c["name"] for c in read_json(json_file)["checks"]], ["file-format"])
        # The command line's file, not the environment's.
        os.remove(junit)
        code, out, err = self.run_with({"CVHOST_JUNIT": windows_path(junit)},
                                       "--junit", windows_path(other), "--only", "file-format",
                                       echo)
        self.assertEqual(code, 0, out + err)
        self.assertTrue(os.path.exists(other), "the command line's --junit file")
        self.assertFalse(os.path.exists(junit), "the environment's CVHOST_JUNIT file")

    def test_a_bad_value_is_refused_with_its_variable(self):
        echo = windows_path(os.path.join(ECHO_FOLDER, "echo.CVX"))
        # The value as the message shows it: in quotes, a control character as \\xNN.
        cases = [
            ("CVHOST_JOBS", "abc", "abc", "--jobs takes a number from 1 to 64"),
            ("CVHOST_JOBS", "0", "0", "--jobs takes a number from 1 to 64"),
            ("CVHOST_SEED", " 5", " 5", "--seed takes a number"),
            ("CVHOST_LEVEL", "Quick", "Quick", "--level"),
            ("CVHOST_LEVEL", "quick\r", "quick\\x0D", "--level"),
            ("CVHOST_TIMEOUT", "0", "0", "--timeout takes a number of seconds from 1 to 3600"),
        ]
        for name, value, shown, says in cases:
            code, out, err = self.run_with({name: value}, "--only", "file-format", echo)
            self.assertEqual(code, 2, "%s=%r: %s%s" % (name, value, out, err))
            self.assertIn("cvhost: the environment's %s (\"%s\"): %s" % (name, shown, says), err,
                          "%s=%r" % (name, value))
            self.assertNotIn("file-format", out, "%s=%r: no check runs" % (name, value))

    def test_patterns_for_only_and_skip(self):
        echo = windows_path(os.path.join(ECHO_FOLDER, "echo.CVX"))
        init = [c for c in CHECKS if c.startswith("init-")]
        moves = [c for c in CHECKS if c.endswith("-moves")]
        cases = [
            (["--only", "init-*"], init),
            (["--only", "INIT-*"], init),
            (["--only", "*MOVES"], moves),
            (["--only", "init-rep?y,memory-bounds"], ["init-reply", "memory-bounds"]),
            (["--only", "init-*", "--skip", "*-block"], [c for c in init if c != "init-block"]),
            (["--only", "File-Format"], ["file-format"]),
            # A trailing * matches nothing too; a ? at the end is one character.
            (["--only", "memory-bounds*"], ["memory-bounds"]),
            (["--only", "init-repl?"], ["init-reply"]),
        ]
        for arguments, expected in cases:
            code, out, err = self.run_with({}, "--seed", "1", *arguments, echo)
            self.assertEqual(code, 0, "%s: %s%s" % (arguments, out, err))
            ran = [line.split("  ")[1].split(":")[0] for line in out.splitlines()[1:-1]]
            self.assertEqual(ran, expected, arguments)
        for arguments, says in [
            (["--only", "nothing*"], 'no check is named "nothing*"'),
            (["--skip", "init-?"], 'no check is named "init-?"'),
            (["--only", "init-reply?"], 'no check is named "init-reply?"'),
            (["--only", "init-*", "--skip", "init-*"], "--only and --skip leave no check to run"),
        ]:
            code, out, err = self.run_with({}, *arguments, echo)
            self.assertEqual(code, 2, "%s: %s%s" % (arguments, out, err))
            self.assertIn(says, err, arguments)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
