#!/usr/bin/python3
"""cvhost validate --junit writes JUnit XML as CI systems read it: well-formed UTF-8, one
testcase a check in the run's order, a failure element with the message for each failed check
(messages with quotes and markup in them too), a skipped element for each skipped one, a
warning as a property and in the output of a passed testcase, the counts on the suites and the
seed as a property; a plug-in path in the system's code page arrives as the same characters in
UTF-8.

usage: validate_junit_test.py WINE_RUN CVHOST ECHO_FOLDER"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

WINE_RUN, CVHOST, ECHO_FOLDER = sys.argv[1:4]


def listed_checks():
    run = subprocess.run([WINE_RUN, CVHOST, "validate", "--list"], capture_output=True, check=True)
    return [line.split("  ")[0] for line in run.stdout.decode("cp1252").splitlines()]


CHECKS = listed_checks()
# The checks up to CallInit's, which run whether or not the plug-in takes the host's version.
BEFORE_CALLS = CHECKS[:CHECKS.index("init-block") + 1]


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def validate(plugin, report, *options):
    run = subprocess.run([WINE_RUN, CVHOST, "validate", "--junit", windows_path(report), *options,
                          windows_path(plugin)], capture_output=True)
    return run.returncode, run.stdout.decode("cp1252", "replace")


class JUnitTest(unittest.TestCase):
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
        properties = {p.get("name"): p.get("value")
                      for p in suites[0].findall("properties/property")}
        self.assertEqual(properties, {"seed": "9"})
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
            self.assertEqual(case.get("classname"), "cvhost.validate")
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

    def test_messages_with_quotes_and_warnings(self):
        report = os.path.join(self.folder, "report.xml")
        code, output = validate(os.path.join(ECHO_FOLDER, "echo-crash-on-one-parameter.CVX"),
                                report, "--seed", "9", "--only", "memory-bounds")
        self.assertEqual(code, 8, output)
        failure = self.read(report).find("testsuite/testcase/failure")
        self.assertIn('"Echo-Text" with the parameter "7"', failure.get("message"))
        self.assertEqual(failure.text, failure.get("message"))
        self.assertIn("FAIL  memory-bounds: %s" % failure.get("message"), output)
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
        self.assertEqual(suite.get("failures"), "0")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
