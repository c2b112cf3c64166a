#!/usr/bin/python3
"""A Wine session stopped while its command runs ends everything it started: the prefix's Wine
processes and server, the display it opened, the command; and it frees the prefix for the next
session. Stopped three ways, while cvhost calls a plug-in that never returns: SIGTERM to the
whole process group (as timeout sends it), SIGINT to the group (Ctrl-C in a terminal), SIGTERM
to the wrapper alone (kill). Runs in a prefix of its own, outside the suite's session.

usage: wine_session_stop_test.py WINE_RUN CVHOST HANGING_PLUGIN"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

WINE_RUN, CVHOST, HANGING = sys.argv[1:4]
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


class StopTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp()
        cls.prefix = os.path.join(cls.folder, "prefix")
        # Outside the suite's session, and without its display.
        cls.environment = {k: v for k, v in os.environ.items()
                           if not k.startswith("KVHUSH_") and k not in ("DISPLAY", "XAUTHORITY")}
        cls.environment["KVHUSH_WINEPREFIX"] = cls.prefix
        # The prefix is made once, by a session that ends as sessions do.
        subprocess.run([WINE_RUN, "cmd", "/c", "exit"], env=cls.environment, check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=600)

    @classmethod
    def tearDownClass(cls):
        for line in processes_of(cls.prefix):
            os.kill(int(line.split()[0]), signal.SIGKILL)
        shutil.rmtree(cls.folder, ignore_errors=True)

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
            if any("cvhost.exe" in p for p in processes_of(self.prefix)):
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
        left = processes_of(self.prefix)
        deadline = time.monotonic() + WAIT
        while left and time.monotonic() < deadline:
            time.sleep(0.1)
            left = processes_of(self.prefix)
        self.assertEqual(left, [], "%s: expected nothing of the session left running" % how)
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


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
