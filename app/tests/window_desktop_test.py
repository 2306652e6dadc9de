#!/usr/bin/env python3
"""The window as a desktop program: its command line (--help and --version without a display,
--seed in place of the prompt, bad options), and its place on a small, scaled screen. The real
program on a private X server without a window manager, as in the end-to-end test.

Usage: window_desktop_test.py FLUMBARRA X11_HELPER FLUMBARRA_RENDER AUDIO_TESTS_DIR ARTIFACTS_DIR
Exits 77 (skipped) when a tool it needs is not installed.
"""
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import window_e2e_test as e2e  # noqa: E402  (takes the five paths from the command line)

live = e2e.live
ARTIFACTS = e2e.ARTIFACTS


def headless_env():
    return {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}


class CommandLine(unittest.TestCase):
    def run_app(self, *args):
        return subprocess.run([e2e.APP, *args], env=headless_env(), stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=20)

    def test_help_and_version_answer_without_a_display(self):
        result = self.run_app("--version")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertRegex(result.stdout, r"^flumbarra \d+\.\d+\.\d+\n$")
        for option in ("--help", "-h"):
            result = self.run_app(option)
            self.assertEqual((result.returncode, result.stderr), (0, ""), option)
            self.assertIn("Usage: flumbarra", result.stdout)
            self.assertIn("--seed", result.stdout)

    def test_bad_options_fail_with_one_line_before_any_display(self):
        for args in (["--bogus"], ["--seed"], ["--seed", "1", "extra"], ["--seed", "1", "--seed", "2"]):
            result = self.run_app(*args)
            self.assertEqual((result.returncode, result.stdout), (2, ""), args)
            lines = result.stderr.splitlines()
            self.assertEqual(len(lines), 1, result.stderr)
            self.assertTrue(lines[0].startswith("flumbarra: ") and lines[0].endswith("(see --help)"), lines[0])


class WindowOnPrivateX(unittest.TestCase):
    """The window without a sound device (it opens silently), on a 1024x768 private X server."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="flumbarra-desktop-")
        self.env = live.no_device_env(self.dir.name)
        self.processes = []
        self.x = e2e.PrivateX(self.env, self.processes)

    def tearDown(self):
        for process in reversed(self.processes):
            live.stop_process(process)
        self.dir.cleanup()

    def start(self, *args, **env):
        session = e2e.WindowSession(self, self.x, self.processes, args=args, env=dict(self.env, **env))
        return session

    def test_seed_option_opens_the_window_without_the_prompt(self):
        for seed in ("42", "$2A", "-1"):
            session = self.start("--seed=" + seed)
            window = session.main_window()
            # The main window is the program's only window: no prompt came before it.
            self.assertEqual(self.x.visible_windows(session.process.pid), [window], seed)
            self.assertEqual(self.x.geometry(window), e2e.FORM_GEOMETRY)
            status, err = session.close_and_wait(window)
            self.assertEqual((status, err), (0, ""), seed)

    def test_a_seed_option_that_is_no_whole_number_shows_the_prompts_error_box(self):
        session = self.start("--seed", "abc")
        app = session.process
        copied = self.x.copy_text(self.x.message_box(app), app)
        self.assertIn("'abc' is not a valid integer value.", copied)
        self.x.run("xdotool", "key", "Return")
        window = session.main_window()
        status, err = session.close_and_wait(window)
        self.assertEqual((status, err), (0, ""))

    def test_a_scaled_window_that_would_stand_outside_moves_just_inside(self):
        # At scale 2 the 1024x768 screen is 512x384 logical pixels: the designed position
        # (351,206) with the outer size 241x298 would leave half the window outside.
        session = self.start("--seed", "7", QT_SCALE_FACTOR="2")
        window = session.main_window()
        left, top, width, height = self.x.geometry(window)
        self.assertEqual((width, height), (2 * 241, 2 * 298), "the size changed")
        self.assertEqual((left + width, top + height), (1024, 768), "not moved just inside")
        self.x.screenshot(os.path.join(ARTIFACTS, "window-scale2.png"))
        status, err = session.close_and_wait(window)
        self.assertEqual((status, err), (0, ""))

        # At scale 1.6 (640x480 logical) it stands out at the bottom only: only its top moves
        # (device pixels are rounded from logical ones, hence the 1 pixel of slack).
        session = self.start("--seed", "7", QT_SCALE_FACTOR="1.6")
        window = session.main_window()
        left, top, width, height = self.x.geometry(window)
        self.assertAlmostEqual(left, 351 * 1.6, delta=1)
        self.assertAlmostEqual(top + height, 768, delta=1)
        self.assertLessEqual(top + height, 768)
        status, err = session.close_and_wait(window)
        self.assertEqual((status, err), (0, ""))


if __name__ == "__main__":
    os.makedirs(ARTIFACTS, exist_ok=True)
    unittest.main(verbosity=2)
