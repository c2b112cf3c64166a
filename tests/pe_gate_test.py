#!/usr/bin/python3
"""The hygiene gate passes the shipped files and fails each of its rules on a copy broken for
that rule alone.

usage: pe_gate_test.py GATE PLUGIN LAUNCHER TOOL"""
import os
import struct
import subprocess
import sys
import tempfile
import unittest

import pefile

GATE, PLUGIN, LAUNCHER, TOOL = sys.argv[1:5]

CHARACTERISTICS = pefile.IMAGE_CHARACTERISTICS
DLLCHAR = pefile.DLL_CHARACTERISTICS
SCN = pefile.SECTION_CHARACTERISTICS
DIRECTORY = pefile.DIRECTORY_ENTRY


def run_gate(*args):
    result = subprocess.run([sys.executable, GATE, *args], capture_output=True, text=True)
    failures = [line for line in result.stdout.splitlines() if line.startswith("FAIL")]
    return result.returncode, failures


def section(pe, name):
    return next(s for s in pe.sections if s.Name.rstrip(b"\0") == name)


def directory(pe, name):
    return pe.OPTIONAL_HEADER.DATA_DIRECTORY[DIRECTORY["IMAGE_DIRECTORY_ENTRY_" + name]]


def clear_dll_characteristic(flag):
    def change(pe):
        pe.OPTIONAL_HEADER.DllCharacteristics &= ~DLLCHAR["IMAGE_DLLCHARACTERISTICS_" + flag]
    return change


def set_dll_characteristic(flag):
    def change(pe):
        pe.OPTIONAL_HEADER.DllCharacteristics |= DLLCHAR["IMAGE_DLLCHARACTERISTICS_" + flag]
    return change


def set_field(header, field, value):
    def change(pe):
        setattr(getattr(pe, header), field, value)
    return change


def toggle_dll_flag(pe):
    pe.FILE_HEADER.Characteristics ^= CHARACTERISTICS["IMAGE_FILE_DLL"]


def strip_relocation_directory(pe):
    directory(pe, "BASERELOC").VirtualAddress = 0
    directory(pe, "BASERELOC").Size = 0


def mark_relocations_stripped(pe):
    pe.FILE_HEADER.Characteristics |= CHARACTERISTICS["IMAGE_FILE_RELOCS_STRIPPED"]


def make_text_writable(pe):
    section(pe, b".text").Characteristics |= SCN["IMAGE_SCN_MEM_WRITE"]


def rename_rdata(name):
    def change(pe):
        section(pe, b".rdata").Name = name
    return change


def add_debug_directory(pe):
    rdata = section(pe, b".rdata")
    directory(pe, "DEBUG").VirtualAddress = rdata.VirtualAddress
    directory(pe, "DEBUG").Size = 28


def import_from(name):
    def change(pe):
        # Over "KERNEL32.dll", in no more than its twelve bytes.
        kernel32 = next(e for e in pe.DIRECTORY_ENTRY_IMPORT if e.dll == b"KERNEL32.dll")
        pe.set_bytes_at_rva(kernel32.struct.Name, name.ljust(12, b"\0"))
    return change


def rename_import(old, new):
    def change(pe):
        # In place, over a name of the same length.
        assert len(old) == len(new)
        imported = next(i for e in pe.DIRECTORY_ENTRY_IMPORT for i in e.imports if i.name == old)
        pe.set_bytes_at_offset(imported.name_offset, new)
    return change


def spare_rdata(pe, size):
    """An rva in .rdata's file slack, the section's mapped size grown to hold size bytes."""
    rdata = section(pe, b".rdata")
    offset = (rdata.Misc_VirtualSize + 15) & ~15
    assert offset + size <= rdata.SizeOfRawData, "no slack in .rdata"
    rdata.Misc_VirtualSize = offset + size
    return rdata.VirtualAddress + offset


def add_delay_import(pe):
    # One delay-load descriptor for the DLL already imported, and the all-zero terminator.
    imported = pe.DIRECTORY_ENTRY_IMPORT[0].struct
    rva = spare_rdata(pe, 64)
    descriptor = struct.pack("<8I", 1, imported.Name, section(pe, b".bss").VirtualAddress,
                             imported.FirstThunk, imported.OriginalFirstThunk, 0, 0, 0)
    pe.set_bytes_at_rva(rva, descriptor + bytes(32))
    directory(pe, "DELAY_IMPORT").VirtualAddress = rva
    directory(pe, "DELAY_IMPORT").Size = 64


def rename_export_module(pe):
    pe.set_bytes_at_rva(pe.DIRECTORY_ENTRY_EXPORT.struct.Name, b"Kavrit Pausx.CVX")


def add_export_table(pe):
    rva = spare_rdata(pe, 64)
    name = rva + 48
    table = struct.pack("<IIHHIIIIIII", 0, 0, 0, 0, name, 1, 0, 0, 0, 0, 0)
    pe.set_bytes_at_rva(rva, table + bytes(48 - len(table)) + b"setup.exe\0")
    directory(pe, "EXPORT").VirtualAddress = rva
    directory(pe, "EXPORT").Size = 40


OVERSIZE = "append 8 KiB"

# (file kind, how it is broken, the change, the one rule that must fail)
CASES = [
    ("plugin", "machine AMD64", set_field("FILE_HEADER", "Machine", 0x8664), "32-bit i386"),
    ("plugin", "DLL flag cleared", toggle_dll_flag, "a DLL"),
    ("launcher", "DLL flag set", toggle_dll_flag, "a program, not a DLL"),
    ("launcher", "console subsystem", set_field("OPTIONAL_HEADER", "Subsystem", 3),
     "GUI subsystem"),
    ("launcher", "subsystem 6.0", set_field("OPTIONAL_HEADER", "MajorSubsystemVersion", 6),
     "subsystem version no newer than 5.1"),
    ("plugin", "DYNAMIC_BASE cleared", clear_dll_characteristic("DYNAMIC_BASE"), "DYNAMIC_BASE"),
    ("plugin", "NX_COMPAT cleared", clear_dll_characteristic("NX_COMPAT"), "NX_COMPAT"),
    ("launcher", "NO_SEH cleared", clear_dll_characteristic("NO_SEH"), "NO_SEH"),
    ("plugin", "no relocation directory", strip_relocation_directory, "relocations present"),
    ("launcher", "relocations marked stripped", mark_relocations_stripped, "relocations present"),
    ("plugin", ".text writable", make_text_writable, "no section both writable and executable"),
    # As a stripped image names .eh_frame, and as an unstripped one names any long name.
    ("plugin", "an unwind section", rename_rdata(b".eh_fram"), "no unwind or debug sections"),
    ("launcher", "a long section name", rename_rdata(b"/4"), "no unwind or debug sections"),
    ("launcher", "a debug directory", add_debug_directory, "no unwind or debug sections"),
    ("launcher", "a time stamp", set_field("FILE_HEADER", "TimeDateStamp", 1), "no time stamp"),
    ("plugin", "imports from MSVCRT.dll", import_from(b"MSVCRT.dll"), "imports only from"),
    ("plugin", "a delay-load import", add_delay_import, "imports only from"),
    ("plugin", "export module renamed", rename_export_module, "export table"),
    ("launcher", "an export table", add_export_table, "no export table"),
    ("plugin", "over the size budget", OVERSIZE, "at most 8192 bytes"),
    # The console tool: its own subsystem, and its own list of DLLs; unwind tables are its
    # runtime's, but debug sections are as wrong as anywhere.
    ("tool", "GUI subsystem", set_field("OPTIONAL_HEADER", "Subsystem", 2), "console subsystem"),
    ("tool", "a debug section", rename_rdata(b".debug_i"), "no debug sections"),
    ("tool", "imports from libgcc_s.dll", import_from(b"libgcc_s.dll"), "imports only from"),
    ("tool", "imports from USER32.dll", import_from(b"USER32.dll"), "imports only from"),
    ("tool", "an import that Windows XP lacks", rename_import(b"FormatMessageA", b"GetTickCount64"),
     "imports only functions that Windows XP SP1 has"),
    ("tool", "an import the gate does not know", rename_import(b"ReadFile", b"ReadFilX"),
     "imports only functions that Windows XP SP1 has"),
    ("tool", "a time stamp", set_field("FILE_HEADER", "TimeDateStamp", 1), "no time stamp"),
    ("tool", "NO_SEH set", set_dll_characteristic("NO_SEH"), "no NO_SEH"),
    ("tool", "DLL flag set", toggle_dll_flag, "a program, not a DLL"),
]


class GateTest(unittest.TestCase):
    def test_shipped_files_pass(self):
        code, failures = run_gate("--plugin", PLUGIN, "--launcher", LAUNCHER, "--tool", TOOL)
        self.assertEqual(failures, [])
        self.assertEqual(code, 0)

    def test_each_rule_fails_on_a_file_broken_for_it(self):
        paths = {"plugin": PLUGIN, "launcher": LAUNCHER, "tool": TOOL}
        with tempfile.TemporaryDirectory() as folder:
            for n, (kind, what, change, rule) in enumerate(CASES):
                with self.subTest(kind=kind, broken=what):
                    pe = pefile.PE(paths[kind])
                    if change == OVERSIZE:
                        data = pe.write() + bytes(8192)
                    else:
                        change(pe)
                        data = pe.write()
                    broken = os.path.join(folder, "%d-%s" % (n, os.path.basename(paths[kind])))
                    with open(broken, "wb") as f:
                        f.write(data)
                    code, failures = run_gate("--" + kind, broken)
                    self.assertEqual(code, 1, "%s %s: expected the gate to fail" % (kind, what))
                    self.assertEqual(len(failures), 1,
                                     "%s %s: expected only [%s] to fail, got %s"
                                     % (kind, what, rule, failures))
                    self.assertIn(rule, failures[0])

    def test_a_certificate_table_is_outside_the_size_budget(self):
        # The same 9,000 bytes that break the budget as plain trailing data do not as the
        # certificate table that signing appends (its offset is a file offset, 8-aligned).
        pe = pefile.PE(LAUNCHER)
        start = len(pe.write()) + (-len(pe.write()) % 8)
        security = directory(pe, "SECURITY")
        security.VirtualAddress, security.Size = start, 9000
        data = pe.write()
        data += bytes(start - len(data)) + bytes(9000)
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "signed-" + os.path.basename(LAUNCHER))
            with open(path, "wb") as f:
                f.write(data)
            code, failures = run_gate("--launcher", path)
            self.assertEqual((code, failures), (0, []))

    def test_every_rule_is_shown_failing(self):
        # Any rule the gate adds needs a case above.
        result = subprocess.run([sys.executable, GATE, "--plugin", PLUGIN, "--launcher", LAUNCHER,
                                 "--tool", TOOL], capture_output=True, text=True, check=True)
        rules = {line.split(": ", 1)[1].split(" (")[0] for line in result.stdout.splitlines()
                 if line.startswith("ok")}
        shown = {rule for _, _, _, rule in CASES}
        unshown = [r for r in rules if not any(r.startswith(s) for s in shown)]
        self.assertEqual(unshown, [], "gate rules with no broken copy to show them failing")

    def test_wrong_kind_and_foreign_files_fail(self):
        code, failures = run_gate("--plugin", LAUNCHER)
        self.assertEqual(code, 1)
        self.assertTrue(any("a DLL" in f for f in failures), failures)
        # A program built with the C runtime: other imports and far over the budget.
        code, failures = run_gate("--launcher", TOOL)
        self.assertEqual(code, 1)
        self.assertTrue(any("imports only from" in f for f in failures), failures)
        self.assertTrue(any("at most 8192 bytes" in f for f in failures), failures)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
