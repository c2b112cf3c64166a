#!/usr/bin/python3
"""The hygiene gate passes the shipped files and fails each rule on a file made to break it.

usage: pe_gate_test.py GATE PLUGIN LAUNCHER OTHER_EXE"""
import os
import subprocess
import sys
import tempfile
import unittest

import pefile

GATE, PLUGIN, LAUNCHER, OTHER_EXE = sys.argv[1:5]


def run_gate(*args):
    result = subprocess.run([sys.executable, GATE, *args], capture_output=True, text=True)
    failures = [line for line in result.stdout.splitlines() if line.startswith("FAIL")]
    return result.returncode, failures


def broken_copy(path, folder, change):
    pe = pefile.PE(path)
    change(pe)
    out = os.path.join(folder, "broken-" + os.path.basename(path))
    data = pe.write()
    with open(out, "wb") as f:
        f.write(data)
    return out


def section(pe, name):
    return next(s for s in pe.sections if s.Name.rstrip(b"\0") == name)


def rename_module(pe):
    rva = pe.DIRECTORY_ENTRY_EXPORT.struct.Name
    pe.set_bytes_at_rva(rva, b"Kavrit Pausx.CVX")


class GateTest(unittest.TestCase):
    def test_shipped_files_pass(self):
        code, failures = run_gate("--plugin", PLUGIN, "--launcher", LAUNCHER)
        self.assertEqual(failures, [])
        self.assertEqual(code, 0)

    def test_each_rule_fails_on_a_file_that_breaks_it(self):
        nx = pefile.DLL_CHARACTERISTICS["IMAGE_DLLCHARACTERISTICS_NX_COMPAT"]
        write = pefile.SECTION_CHARACTERISTICS["IMAGE_SCN_MEM_WRITE"]
        cases = [
            ("plugin", PLUGIN, lambda pe: setattr(pe.OPTIONAL_HEADER, "DllCharacteristics",
                                                  pe.OPTIONAL_HEADER.DllCharacteristics & ~nx),
             ["NX_COMPAT"]),
            ("plugin", PLUGIN, lambda pe: setattr(section(pe, b".text"), "Characteristics",
                                                  section(pe, b".text").Characteristics | write),
             ["no section both writable and executable"]),
            ("launcher", LAUNCHER, lambda pe: setattr(pe.OPTIONAL_HEADER,
                                                      "MajorSubsystemVersion", 6),
             ["subsystem version no newer than 5.1"]),
            ("launcher", LAUNCHER, lambda pe: setattr(pe.FILE_HEADER, "TimeDateStamp", 1),
             ["no time stamp"]),
            ("plugin", PLUGIN, rename_module, ["export table"]),
        ]
        with tempfile.TemporaryDirectory() as folder:
            for kind, path, change, broken in cases:
                with self.subTest(kind=kind, broken=broken):
                    code, failures = run_gate("--" + kind, broken_copy(path, folder, change))
                    self.assertEqual(code, 1)
                    self.assertEqual(len(failures), len(broken), failures)
                    for rule, line in zip(broken, failures):
                        self.assertIn(rule, line)

    def test_wrong_kind_and_foreign_files_fail(self):
        code, failures = run_gate("--plugin", LAUNCHER)
        self.assertEqual(code, 1)
        self.assertTrue(any("a DLL" in f for f in failures), failures)
        # A program built with the C runtime: other imports and far over the budget.
        code, failures = run_gate("--launcher", OTHER_EXE)
        self.assertEqual(code, 1)
        self.assertTrue(any("imports only from" in f for f in failures), failures)
        self.assertTrue(any("at most 8192 bytes" in f for f in failures), failures)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
