#!/usr/bin/python3
"""cvhost validate --junit writes JUnit XML as CI systems read it: well-formed UTF-8, one
testcase a check in the run's order, a failure element with the message for each failed check
and a skipped element for each skipped one, the counts on the suites and the seed as a property;
a plug-in path in the system's code page arrives as the same characters in UTF-8.

usage: validate_junit_test.py WINE_RUN CVHOST ECHO_FOLDER"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

WINE_RUN, CVHOST, ECHO_FOLDER = sys.argv[1:4]

CHECKS = ["file-format", "entry-point", "registration-strings", "function-names", "init-reply",
          "init-repeat", "init-block", "memory-bounds", "answer-written", "failed-resize",
          "resize-moves", "size-query-moves", "new-block", "block-unchanged",
          "calling-convention", "unknown-index", "unknown-call-kinds"]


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
                              element.get("errors")), ("17", "2", "10", "0"), element.tag)
        properties = {p.get("name"): p.get("value") for p in suites[0].iter("property")}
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
        self.assertEqual(skipped, CHECKS[7:])
        for case in cases:
            self.assertEqual(case.get("classname"), "cvhost.validate")
            self.assertGreaterEqual(float(case.get("time")), 0.0)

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
