#!/usr/bin/python3
"""Every JSON report that the tests before it had cvhost validate write, and kept in FOLDER, held
to the schema that the cvhost zip ships (draft 2020-12, by Debian's python3-jsonschema), and to
what a schema cannot say: the summary counts the checks' verdicts, no check is named twice, the
seed's text is the seed, the first seed of the rounds is the run's, a repeat line repeats its own
check, and a check whose short line names another as the same fault names one before it, of the
same verdict, whose own line told it in full, with a finding of the same rule, phase and function
(on a thread of the plug-in's, the same access by the same instruction). A folder that holds no
report is skipped: the tests that ran wrote none (each test that writes one fails when it cannot
keep it).

usage: report_schema_test.py SCHEMA FOLDER"""
import json
import os
import sys
import unittest

import jsonschema

SCHEMA, FOLDER = sys.argv[1:3]


def place(finding):
    """Where a finding's instruction lies, but for its address, which moves with the image."""
    return {k: v for k, v in (finding.get("instruction") or {}).items() if k != "address"}


def problems_of(report):
    """What a report says against itself, in words; empty for none."""
    problems = []
    checks = report["checks"]
    names = [check["name"] for check in checks]
    if len(set(names)) != len(names):
        problems.append("a check is named twice: %s" % names)
    counted = {verdict: sum(check["verdict"] == verdict for check in checks)
               for verdict in report["summary"]}
    if counted != report["summary"]:
        problems.append("the summary %s, the checks' verdicts %s" % (report["summary"], counted))
    if report["seedText"] != str(report["seed"]):
        problems.append("seedText %r for the seed %d" % (report["seedText"], report["seed"]))
    if report["roundSeeds"][0] != report["seedText"]:
        problems.append("the rounds' first seed %r, the run's %r"
                        % (report["roundSeeds"][0], report["seedText"]))
    for at, check in enumerate(checks):
        where = "checks[%d] (%s)" % (at, check["name"])
        repeat = check["repeat"]
        if repeat is not None and not repeat.startswith("cvhost call --check %s " % check["name"]):
            problems.append("%s: a repeat line of another check: %s" % (where, repeat))
        told = check["sameFaultAs"]
        if told is None:
            continue
        if told not in names[:at]:
            problems.append("%s: the same fault as %s, which is no check before it" % (where, told))
            continue
        first = checks[names.index(told)]
        if first["sameFaultAs"] is not None or first["verdict"] != check["verdict"]:
            problems.append("%s: the same fault as %s, whose own line is %s, %s"
                            % (where, told, first["verdict"], first["sameFaultAs"]))
        # A thread's fault is its instruction and access, wherever the access landed.
        first_found, found = first["finding"] or {}, check["finding"]
        fields = ("phase", "access") if found["phase"] == "thread" else ("rule", "phase",
                                                                          "function")
        for field in fields:
            if first_found.get(field) != found.get(field):
                problems.append("%s: the same fault as %s, with another %s: %r and %r"
                                % (where, told, field, first_found.get(field), found.get(field)))
        if found["phase"] == "thread" and place(first_found) != place(found):
            problems.append("%s: the same fault as %s, by another instruction: %r and %r"
                            % (where, told, place(first_found), place(found)))
    return problems


class KeptReportsTest(unittest.TestCase):
    def test_every_kept_report_holds_to_the_schema(self):
        with open(SCHEMA, encoding="utf-8") as f:
            schema = json.load(f)
        jsonschema.Draft202012Validator.check_schema(schema)
        validator = jsonschema.Draft202012Validator(schema)
        names = sorted(n for n in os.listdir(FOLDER) if n.endswith(".json"))
        if not names:
            # A run of tests that write no report (a part of the suite); each test that writes
            # one fails when it cannot keep it.
            self.skipTest("no report kept in %s: none of the tests that ran wrote one" % FOLDER)
        for name in names:
            with open(os.path.join(FOLDER, name), "rb") as f:
                data = f.read()
            with self.subTest(report=name):
                report = json.loads(data.decode("utf-8"))
                errors = ["%s: %s" % ("/".join(str(p) for p in error.absolute_path)
                                      or "(the whole)", error.message)
                          for error in validator.iter_errors(report)]
                self.assertEqual(errors, [], name)
                self.assertEqual(problems_of(report), [], name)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
