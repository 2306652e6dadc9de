#!/usr/bin/env python3
"""Faults a user can meet, end to end: a full disk and stop signals during a file render, and, on the
real PortAudio output, the restart storm, a sound server killed mid-stream, a device refusing the
format and no device at all (the C++ halves are Faults.* and RestartStorm.* in hardening_tests).

Every server is private (a unix socket in a temporary folder), every process is stopped by its id, and
every wait has a timeout. Usage: faults_test.py PATH/TO/flumbarra-render PATH/TO/hardening_tests
"""
import importlib.util
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

RENDER = sys.argv.pop(1)
HARDENING_TESTS = sys.argv.pop(1)

# The private PulseAudio server of the live path's own tests: its set-up and tear-down are reused
# as they are (the module takes the renderer's path as its first argument).
_here = os.path.dirname(os.path.abspath(__file__))
_argv, sys.argv = sys.argv, [sys.argv[0], RENDER]
_spec = importlib.util.spec_from_file_location(
    "live_play_test", os.path.join(_here, "..", "audio", "tests", "live_play_test.py"))
live_play_test = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(live_play_test)
# The renderer's own end-to-end tests: how to tell that a render has begun.
_spec = importlib.util.spec_from_file_location(
    "render_cli_test", os.path.join(_here, "..", "tools", "render", "tests", "render_cli_test.py"))
render_cli_test = importlib.util.module_from_spec(_spec)
sys.argv = [sys.argv[0], RENDER]
_spec.loader.exec_module(render_cli_test)
sys.argv = _argv


def one_line_from_us(stderr):
    lines = stderr.decode(errors="replace").splitlines()
    return len(lines) == 1 and lines[0].startswith("flumbarra-render: ")


def run_gtest(name, env, timeout):
    return subprocess.run([HARDENING_TESTS, "--gtest_filter=" + name, "--gtest_brief=0"], env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)


class FileRender(unittest.TestCase):
    """A render that cannot finish leaves the destination as it was: no partial file, nothing beside it."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="flumbarra-faults-")
        self.mounted = None

    def tearDown(self):
        if self.mounted:
            subprocess.run(["umount", self.mounted], capture_output=True, timeout=30)
        self.dir.cleanup()

    def small_disk(self, size):
        """A tmpfs of `size` mounted inside the temporary folder, or a skip if mounting is impossible."""
        mount = os.path.join(self.dir.name, "small")
        os.mkdir(mount)
        result = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", mount],
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        if result.returncode != 0:
            self.skipTest("cannot mount a small tmpfs here (%s); the full-disk case is not run"
                          % result.stderr.decode(errors="replace").strip())
        self.mounted = mount
        return mount

    def test_a_full_disk_gives_one_clear_line_and_keeps_the_old_file(self):
        disk = self.small_disk("1m")
        # 60 s of audio is 10 MB as WAV or raw and several MB as FLAC: far more than fits. 22.05 s
        # of FLAC fills the disk only while the file is being completed, at the close.
        for name, seconds in (("out.wav", "60"), ("out.flac", "60"), ("out.raw", "60"), ("out.flac", "22.05")):
            target = os.path.join(disk, name)
            with open(target, "wb") as f:
                f.write(b"the previous render")
            result = subprocess.run([RENDER, "--seed", "1", "--seconds", seconds, "--quiet", "-o", target],
                                    stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
            self.assertEqual(result.returncode, 1, (name, result.stderr))
            self.assertTrue(one_line_from_us(result.stderr), (name, result.stderr))
            self.assertIn(b"No space left on device", result.stderr, name)
            with open(target, "rb") as f:
                self.assertEqual(f.read(), b"the previous render", name)
            self.assertEqual(sorted(os.listdir(disk)), [name], "something was left beside " + name)
            os.unlink(target)

    def test_stop_signals_keep_the_old_file_and_leave_nothing_beside_it(self):
        target = os.path.join(self.dir.name, "out.flac")
        for sig in (signal.SIGTERM, signal.SIGINT):
            with open(target, "wb") as f:
                f.write(b"the previous render")
            proc = subprocess.Popen([RENDER, "--seed", "3", "--seconds", "600", "--quiet", "-o", target],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            render_cli_test.wait_until_rendering(proc, self.dir.name)
            time.sleep(0.3)   # well into the render
            proc.send_signal(sig)
            try:
                out, err = proc.communicate(timeout=5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.communicate()
                self.fail("the render did not stop on %s" % sig)
            self.assertEqual(proc.returncode, -sig)   # ended by the signal: 128 + N to a shell
            self.assertTrue(one_line_from_us(err), err)
            with open(target, "rb") as f:
                self.assertEqual(f.read(), b"the previous render")
            self.assertEqual(os.listdir(self.dir.name), ["out.flac"])

    def test_a_render_killed_by_any_signal_leaves_nothing_behind(self):
        # Signals the program does not catch end it at once, SIGKILL included: the unnamed
        # temporary file goes with the process, and the old file stays as it was.
        target = os.path.join(self.dir.name, "out.wav")
        with open(target, "wb") as f:
            f.write(b"the previous render")
        for sig in (signal.SIGKILL, signal.SIGHUP, signal.SIGUSR1, signal.SIGALRM):
            proc = subprocess.Popen([RENDER, "--seed", "3", "--seconds", "600", "--quiet", "-o", target],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            render_cli_test.wait_until_rendering(proc, self.dir.name)
            time.sleep(0.5)
            proc.send_signal(sig)
            self.assertEqual(proc.wait(timeout=10), -sig)
            self.assertEqual(os.listdir(self.dir.name), ["out.wav"], sig)
            with open(target, "rb") as f:
                self.assertEqual(f.read(), b"the previous render", sig)


class PulseFaults(live_play_test.PulseServer):
    """Each test on a fresh private PulseAudio server (the live path tests' set-up)."""

    def gtest(self, name, timeout=300, **extra):
        env = dict(self.env, FLUMBARRA_PRIVATE_PULSE="1", **extra)
        result = run_gtest(name, env, timeout)
        output = (result.stdout + result.stderr).decode(errors="replace")
        self.assertEqual(result.returncode, 0, output)
        self.assertNotIn("[  SKIPPED ]", output)
        self.assertIn("[  PASSED  ] 1 test", output)
        return output

    def test_restart_storm_on_portaudio(self):
        print(self.gtest("RestartStorm.PortAudioOnPrivatePulseAudio").split("restart storm: ")[1].splitlines()[0],
              file=sys.stderr)

    def test_sound_server_killed_mid_stream(self):
        self.gtest("Faults.SoundServerKilledMidStream", timeout=60, FLUMBARRA_PULSE_PID=str(self.server.pid))

    def test_device_refuses_the_format(self):
        self.gtest("Faults.DeviceRefusesTheFormat", timeout=60)


class NoDevice(unittest.TestCase):
    def test_no_device_at_start_up(self):
        with tempfile.TemporaryDirectory(prefix="flumbarra-nodev-") as d:
            env = dict(live_play_test.no_device_env(d), FLUMBARRA_NO_DEVICE="1")
            result = run_gtest("Faults.NoDeviceAtStartUp", env, timeout=60)
        output = (result.stdout + result.stderr).decode(errors="replace")
        self.assertEqual(result.returncode, 0, output)
        self.assertIn("[  PASSED  ] 1 test", output)


if __name__ == "__main__":
    unittest.main(verbosity=2)
