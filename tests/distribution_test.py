#!/usr/bin/python3
"""What a distributor relies on in the Makefile, tried without building anything:

- make help has a line for every goal of the Makefile, and none for a goal it does not have;
- make installs what the machine lacks and only that, and with INSTALL_DEPS=no lists what is
  missing and stops, installing nothing and building nothing (the system's package tools are
  stand-ins here that say what is installed and write down every call);
- make dist in a tree that git archive wrote gives the same files as in a checkout of the same
  commit, dated the commit's date (a stand-in cmake "builds" by copying the files that this
  tree's build made);
- the README's table of dependencies names every package that tools/install-deps.sh installs.

usage: distribution_test.py ROOT PLUGIN LAUNCHER CVHOST VERSION_FILE"""
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

ROOT, PLUGIN, LAUNCHER, CVHOST, VERSION_FILE = (os.path.abspath(a) for a in sys.argv[1:6])
del sys.argv[1:6]


def environment(**extra):
    """The caller's environment without what make hands its children, and without the date
    that make check exports, so that each make below works it out as a distributor's would."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "SOURCE_DATE_EPOCH", "INSTALL_DEPS",
                        "WERROR")}
    env.update(extra)
    return env


def make(folder, *arguments, env=None):
    return subprocess.run(["make", "-C", folder, "--no-print-directory", *arguments],
                          env=env or environment(), stdin=subprocess.DEVNULL,
                          capture_output=True, text=True)


def write_script(path, text):
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + text)
    os.chmod(path, 0o755)


class MakeHelp(unittest.TestCase):
    def test_names_every_goal(self):
        database = make(ROOT, "-pn", "help")
        self.assertEqual(database.returncode, 0, database.stderr)
        phony = set()
        for line in database.stdout.splitlines():
            if line.startswith(".PHONY: "):
                phony.update(line.split()[1:])
        self.assertIn("help", phony, "make -p shows no .PHONY goals")
        run = make(ROOT, "-s", "help")
        self.assertEqual(run.returncode, 0, run.stderr)
        lines = run.stdout.splitlines()
        start = next(i for i, l in enumerate(lines) if l.endswith("goals:")) + 1
        end = next(i for i, l in enumerate(lines) if l.startswith("variables"))
        listed = {l.split()[0] for l in lines[start:end] if re.match(r"  \S", l)}
        self.assertEqual(sorted(phony - listed), [], "goals that make help does not name")
        self.assertEqual(sorted(listed - phony), [], "goals that make help names but make lacks")


# The system's package tools, as install-deps.sh uses them; the installed state comes from
# STUB_MISSING (packages), STUB_I386 and STUB_LOCALE (yes or no).
STUBS = {
    "dpkg-query": """
for p; do :; done
case " $STUB_MISSING " in *" $p "*) echo "dpkg-query: no packages found matching $p" >&2; exit 1;;
esac
echo "install ok installed"
""",
    "dpkg": """
echo "dpkg $*" >>"$STUB_LOG"
[ "$1" != --print-foreign-architectures ] || [ "$STUB_I386" != yes ] || echo i386
""",
    "locale": """
printf 'C\\nC.utf8\\nPOSIX\\n'
[ "$STUB_LOCALE" != yes ] || echo ja_JP.utf8
""",
    "apt-get": 'echo "apt-get $*" >>"$STUB_LOG"\n',
    "localedef": 'echo "localedef $*" >>"$STUB_LOG"\n',
    "sudo": 'echo "sudo $*" >>"$STUB_LOG"\nexec "$@"\n',
    "id": "echo 1000\n",
    "cmake": 'echo "cmake $*" >>"$STUB_LOG"\n',
}
INSTALLING = re.compile(r"^(apt-get|localedef|sudo|dpkg --add-architecture)\b")


class InstallDeps(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="deps-test-")
        self.addCleanup(shutil.rmtree, self.work)
        self.tree = os.path.join(self.work, "tree")
        os.makedirs(os.path.join(self.tree, "tools"))
        shutil.copy(os.path.join(ROOT, "Makefile"), self.tree)
        for tool in ("install-deps.sh", "source-date.sh"):
            shutil.copy(os.path.join(ROOT, "tools", tool), os.path.join(self.tree, "tools"))
        self.stubs = os.path.join(self.work, "stubs")
        os.mkdir(self.stubs)
        for name, text in STUBS.items():
            write_script(os.path.join(self.stubs, name), text)
        self.log = os.path.join(self.work, "log")

    def run_make(self, goal, missing, i386, japanese, install):
        open(self.log, "w").close()
        env = environment(PATH=self.stubs + ":" + os.environ["PATH"], STUB_LOG=self.log,
                          STUB_MISSING=" ".join(missing), STUB_I386="yes" if i386 else "no",
                          STUB_LOCALE="yes" if japanese else "no")
        arguments = [goal, "CMAKE=" + os.path.join(self.stubs, "cmake")]
        if install is not None:
            arguments.append("INSTALL_DEPS=" + install)
        run = make(self.tree, *arguments, env=env)
        with open(self.log) as f:
            return run, f.read().splitlines()

    # What the machine lacks: packages, whether the i386 architecture is there, whether the
    # Japanese locale is.
    MACHINES = (
        ("nothing missing", [], True, True),
        ("two packages and the locale", ["lld", "unzip"], True, False),
        ("Wine's 32-bit loader and its architecture", ["wine32:i386"], False, True),
    )

    def test_no_lists_what_is_missing_and_installs_nothing(self):
        for name, missing, i386, japanese in self.MACHINES:
            with self.subTest(name):
                run, calls = self.run_make("deliverables", missing, i386, japanese, "no")
                out = run.stdout + run.stderr
                self.assertEqual([c for c in calls if INSTALLING.match(c)], [],
                                 "INSTALL_DEPS=no ran an installer; it said:\n" + out)
                if not missing and japanese:
                    self.assertEqual(run.returncode, 0, out)
                    self.assertNotIn("install-deps", out, "said something with nothing missing")
                    continue
                self.assertNotEqual(run.returncode, 0, "went on with something missing:\n" + out)
                self.assertEqual([c for c in calls if c.startswith("cmake")], [],
                                 "built with something missing:\n" + out)
                listed = [l.split(":", 1)[1].split() for l in run.stdout.splitlines()
                          if l.startswith("  packages:")]
                self.assertEqual(listed, [missing] if missing else [], out)
                self.assertEqual("ja_JP.UTF-8 locale" in out, not japanese, out)
                self.assertEqual("i386 architecture" in out, not i386, out)
                install = [l for l in run.stdout.splitlines()
                           if l.startswith("  apt-get install ")]
                self.assertEqual([l.split()[-len(missing):] for l in install],
                                 [missing] if missing else [], out)

    def test_installs_only_what_is_missing(self):
        # Without INSTALL_DEPS, as the README's two commands run it, and with yes.
        for install in (None, "yes"):
            for name, missing, i386, japanese in self.MACHINES:
                with self.subTest(name, INSTALL_DEPS=install):
                    run, calls = self.run_make("deps", missing, i386, japanese, install)
                    out = "\n".join([run.stdout + run.stderr, "calls:"] + calls)
                    self.assertEqual(run.returncode, 0, out)
                    installed = [shlex.split(c) for c in calls if " apt-get install " in c]
                    self.assertEqual([[w for w in c[c.index("install") + 1:]
                                       if not w.startswith("-")] for c in installed],
                                     [missing] if missing else [], out)
                    locales = [c for c in calls if c.startswith("sudo localedef")]
                    self.assertEqual(len(locales), 0 if japanese else 1,
                                     "runs of localedef; " + out)
                    architecture = "sudo dpkg --add-architecture i386"
                    self.assertEqual(architecture in calls, not i386,
                                     "whether it ran %s; %s" % (architecture, out))
                    if not i386:
                        self.assertLess(calls.index(architecture),
                                        calls.index(next(c for c in calls if "apt-get" in c)),
                                        out)

    def test_refuses_another_value(self):
        run, calls = self.run_make("deps", ["lld"], True, True, "maybe")
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("INSTALL_DEPS is yes or no, not 'maybe'", run.stderr)
        self.assertEqual(calls, [])


class SourceArchive(unittest.TestCase):
    def test_archive_builds_what_a_checkout_builds(self):
        work = tempfile.mkdtemp(prefix="source-archive-")
        self.addCleanup(shutil.rmtree, work)
        commit = subprocess.run(["git", "-C", ROOT, "log", "-1", "--format=%ct", "HEAD"],
                                capture_output=True, text=True, check=True).stdout.strip()
        archive, checkout = os.path.join(work, "archive"), os.path.join(work, "checkout")
        os.mkdir(archive)
        tar = subprocess.run(["git", "-C", ROOT, "archive", "--format=tar", "HEAD"],
                             capture_output=True, check=True).stdout
        subprocess.run(["tar", "-C", archive, "-xf", "-"], input=tar, check=True)
        subprocess.run(["git", "clone", "-q", ROOT, checkout], check=True,
                       stdin=subprocess.DEVNULL)
        # The stand-in cmake configures by writing the version, and builds by copying the files
        # that this tree's build made into the tree it is given.
        cmake = os.path.join(work, "cmake")
        write_script(cmake, """set -eu
if [ "$1" = --build ]; then
  mkdir -p "$2/plugin" "$2/launcher" "$2/host"
  cp "$BUILT_PLUGIN" "$2/plugin/kvhush.CVX"
  cp "$BUILT_LAUNCHER" "$2/launcher/setup.exe"
  cp "$BUILT_CVHOST" "$2/host/cvhost.exe"
else
  while [ "$1" != -B ]; do shift; done
  mkdir -p "$2"
  cp "$BUILT_VERSION" "$2/version.txt"
  touch "$2/build.ninja"
fi
""")
        env = environment(BUILT_PLUGIN=PLUGIN, BUILT_LAUNCHER=LAUNCHER, BUILT_CVHOST=CVHOST,
                          BUILT_VERSION=VERSION_FILE,
                          GIT_CEILING_DIRECTORIES=os.path.dirname(work))
        dated = {}
        for name, tree in (("archive", archive), ("checkout", checkout)):
            run = make(tree, "dist", "CMAKE=" + cmake, "INSTALL_DEPS=no", env=env)
            self.assertEqual(run.returncode, 0, "make dist in the %s: %s%s"
                             % (name, run.stdout, run.stderr))
            self.assertNotIn("dated 1980-01-01", run.stdout, "make dist in the " + name)
            dated[name] = set()
            for package in sorted(os.listdir(os.path.join(tree, "dist"))):
                if package.endswith(".zip"):
                    with zipfile.ZipFile(os.path.join(tree, "dist", package)) as z:
                        dated[name].update(i.date_time for i in z.infolist())
        # A zip holds a time to two seconds.
        stamp = time.gmtime(int(commit) // 2 * 2)[:6]
        self.assertEqual(dated, {"archive": {stamp}, "checkout": {stamp}},
                         "the zips' dates, expected the commit's, %s" % (stamp,))
        files = sorted(os.listdir(os.path.join(checkout, "dist")))
        self.assertEqual(sorted(os.listdir(os.path.join(archive, "dist"))), files)
        for name in files:
            with open(os.path.join(archive, "dist", name), "rb") as a, \
                    open(os.path.join(checkout, "dist", name), "rb") as c:
                self.assertTrue(a.read() == c.read(),
                                "dist/%s differs between the archive and the checkout" % name)


class DependencyTable(unittest.TestCase):
    def test_names_every_package(self):
        packages = subprocess.run([os.path.join(ROOT, "tools", "install-deps.sh"), "--list"],
                                  capture_output=True, text=True, check=True).stdout.split()
        with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
            readme = f.read()
        section = readme.split("\n## Dependencies\n", 1)[-1].split("\n## ", 1)[0]
        named = []
        for row in section.splitlines():
            if row.startswith("| `"):
                named += re.findall(r"`([^`]+)`", row.split("|")[1])
        self.assertEqual(sorted(set(packages) - set(named)), [],
                         "packages that install-deps.sh installs and the README does not name")
        self.assertEqual(sorted(set(named) - set(packages)), [],
                         "packages that the README names and install-deps.sh does not install")


if __name__ == "__main__":
    unittest.main(verbosity=2)
