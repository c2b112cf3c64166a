#!/usr/bin/python3
"""The Wine wrappers as a user runs them, outside the suite's session, in a prefix of their own.

A Wine session stopped while its command runs ends everything it started: the prefix's Wine
processes and server, the display it opened, the command; and it frees the prefix for the next
session. Stopped three ways, while cvhost calls a plug-in that never returns: SIGTERM to the
whole process group (as timeout sends it), SIGINT to the group (Ctrl-C in a terminal), SIGTERM
to the wrapper alone (kill).

tools/try-setup starts a medium's setup.exe and waits for the installer it started, which the
session would otherwise end with the launcher: on a display of its own, once as a first program
(Wine's desktop process then starts in try-setup's job too) and once with the desktop up before
(the installer is then all the job waits for). With no display it says so at once, rather than
leave the launcher's error box waiting where nobody sees it.

usage: wine_wrappers_test.py ROOT CVHOST HANGING_PLUGIN SETUP STAND_IN DESKTOP_KEEPER"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

ROOT, CVHOST, HANGING, SETUP, STAND_IN, KEEPER = sys.argv[1:7]
WINE_RUN = os.path.join(ROOT, "tools", "wine-run")
# Long enough for a Wine process to start, or to end, on a machine whose every core is busy;
# only a failing case waits this long.
WAIT = 120


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def processes_of(prefix):
    """The processes whose environment names the prefix: every Wine process, server and display
    a session on it starts."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                environment = f.read().split(b"\0")
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                command = f.read().replace(b"\0", b" ").decode("latin-1").strip()
        except OSError:
            continue
        if ("WINEPREFIX=" + prefix).encode() in environment:
            found.append("%s %s" % (pid, command[:100]))
    return found


def left_after_a_while():
    """What of the prefix still runs once it has had time to end (the display, which xvfb-run
    stops without waiting, takes a moment)."""
    left = processes_of(PREFIX)
    deadline = time.monotonic() + WAIT
    while left and time.monotonic() < deadline:
        time.sleep(0.1)
        left = processes_of(PREFIX)
    return left


FOLDER = tempfile.mkdtemp()
PREFIX = os.path.join(FOLDER, "prefix")
# Outside the suite's session, and without its display.
ENVIRONMENT = {k: v for k, v in os.environ.items()
               if not k.startswith("KVHUSH_") and k not in ("DISPLAY", "XAUTHORITY")}
ENVIRONMENT["KVHUSH_WINEPREFIX"] = PREFIX


def setUpModule():
    # The prefix is made once, by a session that ends as sessions do.
    subprocess.run([WINE_RUN, "cmd", "/c", "exit"], env=ENVIRONMENT, check=True,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=600)


def tearDownModule():
    for line in processes_of(PREFIX):
        os.kill(int(line.split()[0]), signal.SIGKILL)
    shutil.rmtree(FOLDER, ignore_errors=True)


class StopTest(unittest.TestCase):
    prefix = PREFIX
    environment = ENVIRONMENT

    def start(self):
        # As a terminal would start it: a group of its own, SIGINT not ignored.
        return subprocess.Popen(
            [WINE_RUN, CVHOST, "call", "--timeout", "600", windows_path(HANGING), "Echo-Text",
             "250"], env=self.environment, start_new_session=True,
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))

    def wait_for_the_call(self, wrapper):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            # cvhost.exe itself, not a wrapper whose command line names it: one of those may
            # not yet have started the session's group.
            if any(p.split()[1:2] and p.split()[1].endswith("cvhost.exe")
                   for p in processes_of(self.prefix)):
                return
            if wrapper.poll() is not None:
                self.fail("the wrapper ended with exit code %d before the call" % wrapper.returncode)
            time.sleep(0.1)
        self.fail("cvhost did not start within %d s" % WAIT)

    def check_stopped(self, how, wrapper, stop):
        self.wait_for_the_call(wrapper)
        stop(wrapper)
        try:
            code = wrapper.wait(WAIT)
        except subprocess.TimeoutExpired:
            self.fail("%s: the wrapper did not end within %d s" % (how, WAIT))
        self.assertNotEqual(code, 0, how)
        self.assertEqual(left_after_a_while(), [],
                         "%s: expected nothing of the session left running" % how)
        # The prefix is free: the next session does not wait.
        again = subprocess.run([WINE_RUN, "cmd", "/c", "exit"], env=self.environment,
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=600)
        self.assertNotIn(b"waiting for another Wine session", again.stderr, how)

    def test_terminated_with_its_group_as_timeout_does(self):
        self.check_stopped("SIGTERM to the group", self.start(),
                           lambda w: os.killpg(w.pid, signal.SIGTERM))

    def test_interrupted_with_its_group_as_ctrl_c_does(self):
        self.check_stopped("SIGINT to the group", self.start(),
                           lambda w: os.killpg(w.pid, signal.SIGINT))

    def test_terminated_alone_as_kill_does(self):
        self.check_stopped("SIGTERM to the wrapper", self.start(),
                           lambda w: os.kill(w.pid, signal.SIGTERM))


class TrySetupTest(unittest.TestCase):
    def medium(self, name):
        medium = os.path.join(FOLDER, name)
        os.makedirs(os.path.join(medium, "files"))
        shutil.copy(SETUP, os.path.join(medium, "setup.exe"))
        shutil.copy(STAND_IN, os.path.join(medium, "files", "setup.exe"))
        return medium

    def try_setup(self, medium, record, keep_desktop):
        """try-setup on a display of its own, as a user with a desktop runs it. With
        keep_desktop, Wine's desktop process is up before, outside try-setup's job, so that
        the installer is the only process the job waits for once the launcher has ended."""
        environment = dict(ENVIRONMENT, KVHUSH_TEST_RECORD=windows_path(record),
                           KVHUSH_TEST_DELAY_MS="1500", TRY_SETUP=os.path.join(ROOT, "tools",
                                                                              "try-setup"),
                           KEEPER_SH=os.path.join(ROOT, "tools", "desktop-keeper.sh"),
                           KEEPER=KEEPER, STATE=os.path.join(FOLDER, "keeper"))
        script = '"$TRY_SETUP" "$@"'
        if keep_desktop:
            script = ('"$KEEPER_SH" start "$KEEPER" "$STATE" >/dev/null || exit 1; '
                      '"$TRY_SETUP" "$@"; code=$?; "$KEEPER_SH" stop "$STATE"; exit $code')
        return subprocess.run(
            ["xvfb-run", "-a", "-s", "-screen 0 1024x768x24 -nolisten tcp",
             os.path.join(ROOT, "tools", "wine-session"), "sh", "-c", script, "sh", medium,
             "/S", "a b"],
            env=environment, stdin=subprocess.DEVNULL, capture_output=True, text=True,
            timeout=600)

    def test_waits_for_the_installer(self):
        for keep_desktop in (False, True):
            with self.subTest(desktop_up_before=keep_desktop):
                self.check_waits(keep_desktop)

    def check_waits(self, keep_desktop):
        medium = self.medium("a medium %d" % keep_desktop)
        record = os.path.join(FOLDER, "record %d.txt" % keep_desktop)
        run = self.try_setup(medium, record, keep_desktop)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        # The installer wrote its record a second and a half after it started, long after the
        # launcher had ended.
        self.assertTrue(os.path.exists(record), "the installer did not get to write its record: "
                        + run.stdout + run.stderr)
        self.assertIn("setup.exe ended with exit code 0\n", run.stdout)
        self.assertIn("everything it started has ended\n", run.stdout)
        with open(record, encoding="latin-1") as f:
            fields = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
        self.assertEqual(fields.get("command"),
                         windows_path(medium) + '\\files\\setup.exe /S "a b"')
        self.assertEqual(left_after_a_while(), [], "expected nothing of the session left running")

    def test_says_at_once_that_there_is_no_display(self):
        # With no installer in the medium, the launcher's error box would wait for ever. An
        # empty DISPLAY names no display either.
        medium = self.medium("no installer")
        os.remove(os.path.join(medium, "files", "setup.exe"))
        for display, said in ((None, "DISPLAY is not set"), ("", "DISPLAY is empty")):
            with self.subTest(DISPLAY=display):
                environment = dict(ENVIRONMENT)
                if display is not None:
                    environment["DISPLAY"] = display
                # In a group of its own: a try-setup that starts the launcher after all is
                # stopped as timeout stops it, which ends the session it opened.
                run = subprocess.Popen([os.path.join(ROOT, "tools", "try-setup"), medium],
                                       env=environment, start_new_session=True,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, text=True)
                try:
                    out, err = run.communicate(timeout=WAIT)
                except subprocess.TimeoutExpired:
                    os.killpg(run.pid, signal.SIGTERM)
                    out, err = run.communicate(timeout=WAIT)
                    self.fail("expected try-setup to stop at once, saying there is no display "
                              "(%s); it still ran after %d s, and was stopped: %s"
                              % (said, WAIT, out + err))
                self.assertEqual((run.returncode, out), (2, ""),
                                 "expected exit code 2 and nothing on standard output; "
                                 "standard error: " + err)
                self.assertIn("try-setup: no display (%s)" % said, err)
                self.assertEqual(processes_of(PREFIX), [], "expected nothing started")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
