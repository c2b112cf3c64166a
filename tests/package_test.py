#!/usr/bin/python3
"""The release zips as their users unpack them: each holds one folder named for its package and
version, and in it exactly the files meant for it, where they are meant to be (the plug-in and
its note at the top, the launcher and the medium builder's note in a folder of their own); the
programs byte for byte as in the folder beside, the notes in CR LF with the version filled in
where they name it, the JSON report's schema the same JSON as package/ holds;
SHA256SUMS names every shipped file and zip with its hash; dist/ holds nothing else, and packaging
takes away the zips of another version that an earlier build left.

usage: package_test.py DIST VERSION_FILE"""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

DIST, VERSION_FILE = sys.argv[1:3]
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
with open(VERSION_FILE) as version_file:
    VERSION = version_file.read().strip()

EXPECTED = {
    "kvhush": ["kvhush.CVX", "INSTALL.txt", "setup-launcher/setup.exe",
               "setup-launcher/MEDIA.txt"],
    "cvhost": ["cvhost.exe", "CVHOST.txt", "cvhost-report.schema.json"],
}


class PackageTest(unittest.TestCase):
    def test_each_zip_holds_what_it_is_for(self):
        for package, entries in EXPECTED.items():
            folder = "%s-%s/" % (package, VERSION)
            with zipfile.ZipFile(os.path.join(DIST, "%s-%s-win32.zip" % (package, VERSION))) as z:
                self.assertEqual(z.namelist(), [folder + e for e in entries], package)
                for entry in entries:
                    data = z.read(folder + entry)
                    name = os.path.basename(entry)
                    if entry.endswith((".txt", ".json")):
                        self.assertNotIn(b"@VERSION@", data, entry)
                        self.assertEqual(data.count(b"\n"), data.count(b"\r\n"), entry)
                        if entry.endswith(".json"):
                            with open(os.path.join(ROOT, "package", name), encoding="utf-8") as f:
                                self.assertEqual(json.loads(data.decode("utf-8")), json.load(f),
                                                 entry)
                    else:
                        with open(os.path.join(DIST, name), "rb") as f:
                            self.assertEqual(data, f.read(), "%s: %s" % (package, entry))

    def test_sums_name_every_shipped_file(self):
        with open(os.path.join(DIST, "SHA256SUMS")) as f:
            sums = [line.split() for line in f]
        names = ["kvhush.CVX", "setup.exe", "cvhost.exe", "kvhush-%s-win32.zip" % VERSION,
                 "cvhost-%s-win32.zip" % VERSION]
        self.assertEqual([name for _, name in sums], names)
        for digest, name in sums:
            with open(os.path.join(DIST, name), "rb") as f:
                self.assertEqual(digest, hashlib.sha256(f.read()).hexdigest(), name)

    def test_dist_holds_this_release_only(self):
        # dist/signed is make sign's, when it ran.
        names = ["kvhush.CVX", "setup.exe", "cvhost.exe", "kvhush-%s-win32.zip" % VERSION,
                 "cvhost-%s-win32.zip" % VERSION, "SHA256SUMS"]
        self.assertEqual(sorted(n for n in os.listdir(DIST) if n != "signed"), sorted(names))

    def test_packages_of_another_version_go(self):
        # As after a change of the version: the zips that the last build left are not this
        # release's, and packaging takes them away; what is not a package stays, also a file
        # whose name holds a package's whole name with more before or after it.
        root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        with tempfile.TemporaryDirectory() as folder:
            for name in ("kvhush.CVX", "setup.exe", "cvhost.exe"):
                shutil.copy(os.path.join(DIST, name), folder)
            left = ["kvhush-0.9-win32.zip", "cvhost-0.9-win32.zip", "cvhost-10.0-win32.zip"]
            kept = ["notes.zip", "kvhush-0.9-win32.zip.asc", "cvhost-0.9-win32.zip-notes.txt",
                    "old-kvhush-0.9-win32.zip", "xcvhost-0.9-win32.zip"]
            for name in left + kept:
                with open(os.path.join(folder, name), "wb") as f:
                    f.write(b"an old zip")
            subprocess.run([sys.executable, os.path.join(root, "tools", "package.py"), folder,
                            os.path.join(root, "package"), VERSION_FILE], check=True)
            present = set(os.listdir(folder))
            self.assertEqual([n for n in left if n in present], [],
                             "expected every package of another version gone; these were left")
            self.assertEqual([n for n in kept if n not in present], [],
                             "expected every file that is no package kept; these were removed")
            self.assertIn("cvhost-%s-win32.zip" % VERSION, present)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
