#!/usr/bin/env python3
"""The score view end to end, as a person uses it, on a private X server without a window manager
and the private PulseAudio of the audio tests: seed 42 typed, F2 pressed, a second window
"Партитура" appears; two screenshots a second apart differ where the playhead moved and nowhere
else in the plot; Рестарт shows a new piece from its start; and everything heard, the restart
included, is the offline render bit for bit while the view was open (and once closed and opened
again).

Usage: score_view_e2e_test.py FLUMBARRA X11_HELPER FLUMBARRA_RENDER AUDIO_TESTS_DIR ARTIFACTS_DIR
Exits 77 (skipped) when a tool it needs is not installed.
"""
import os
import subprocess
import sys
import time
import unittest

# The window test's private X server and session helpers (it takes the same arguments).
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import window_e2e_test as win  # noqa: E402

if subprocess.run(["which", "identify"], capture_output=True).returncode != 0:
    print("skipped: identify is not installed (scripts/deps.sh installs imagemagick)")
    sys.exit(77)

live, wait_for, note = win.live, win.wait_for, win.note
FRAME, RATE = live.FRAME, live.RATE
TICK_FRAMES = 1837
VIEW_TITLE = "Партитура"


class Picture:
    """A screenshot of one window as rows of RGB pixels."""

    def __init__(self, x, window, path):
        x.run("import", "-window", str(window), path)
        size = subprocess.run(["identify", "-format", "%w %h", path], capture_output=True, check=True, timeout=20)
        self.width, self.height = map(int, size.stdout.split())
        raw = subprocess.run(["convert", path, "-depth", "8", "rgb:-"], capture_output=True, check=True, timeout=20)
        self.data = raw.stdout
        assert len(self.data) == self.width * self.height * 3

    def pixel(self, col, row):
        i = 3 * (row * self.width + col)
        return self.data[i:i + 3]

    def playhead(self):
        """The playhead: the column with the longest run of white pixels. Returns (x, top, bottom)."""
        best = (0, 0, 0, 0)
        for col in range(self.width):
            run = start = 0
            for row in range(self.height):
                if min(self.pixel(col, row)) >= 245:
                    if run == 0:
                        start = row
                    run += 1
                    if run > best[0]:
                        best = (run, col, start, row)
                else:
                    run = 0
        run, col, top, bottom = best
        assert run > self.height // 3, "no playhead in the view"
        return col, top, bottom

    def differing_columns(self, other, top, bottom):
        """Columns where any pixel between rows top and bottom differs."""
        return [col for col in range(self.width)
                if any(self.pixel(col, row) != other.pixel(col, row) for row in range(top, bottom + 1, 1))]


def first_difference(capture, start, reference):
    return live.longest_prefix(capture, start, reference)


class ScoreViewPlaysAlong(win.WindowPlaysLive):
    """The window and its score view on the real output, heard through the private PulseAudio."""

    def test_f2_view_follows_the_music_and_a_restart_and_the_sound_stays_exact(self):
        session = win.WindowSession(self, self.x, self.processes)
        app = session.process
        session.answer_prompt("42")
        window = session.main_window()
        # Without a window manager nobody gives the window the focus: as a click on it would.
        self.x.run("xdotool", "mousemove", "--window", str(window), "20", "20")
        self.x.run("xdotool", "windowfocus", "--sync", str(window))
        self.x.run("xdotool", "key", "F2")
        view = wait_for(lambda: self.x.visible_windows(app.pid, VIEW_TITLE), "the score view", alive=app)[0]
        self.assertEqual(self.x.geometry(window), win.FORM_GEOMETRY, "the main window moved or changed size")

        heard_seconds = self.heard_seconds
        wait_for(lambda: heard_seconds() > 3.0, "3 s of music", timeout=30, alive=app)
        self.x.run("xdotool", "windowraise", str(view))
        time.sleep(0.2)
        d = self.dir.name
        before = Picture(self.x, view, os.path.join(d, "view-1.png"))
        time.sleep(1.0)
        after = Picture(self.x, view, os.path.join(d, "view-2.png"))
        os.replace(os.path.join(d, "view-2.png"), os.path.join(win.ARTIFACTS, "score-view.png"))

        # The playhead moved right by about a second's worth; the notes stayed where they were.
        x1, top, bottom = before.playhead()
        x2, _, _ = after.playhead()
        note("score view playhead: x %d then %d one second later" % (x1, x2))
        self.assertGreater(x2, x1, "the playhead did not move")
        self.assertLess(x2 - x1, 40)
        changed = before.differing_columns(after, top, bottom)
        self.assertTrue(changed, "the two frames are the same")
        # Only around the playhead: its old and new place and the notes sounding there (at most
        # a level-1 note's length, 21 s, either side).
        reach = 120
        strays = [c for c in changed if not (min(x1, x2) - reach <= c <= max(x1, x2) + reach)]
        self.assertEqual(strays, [], "notes moved away from the playhead")

        # Рестарт: a new piece, shown from its start.
        self.x.run("xdotool", "windowraise", str(window))
        clicked_at = heard_seconds()
        self.x.run("xdotool", "mousemove", "--window", str(window), *map(str, win.BUTTON1_CENTRE), "click", "1")
        wait_for(lambda: heard_seconds() > clicked_at + 1.0, "music after the restart", alive=app)
        self.x.run("xdotool", "windowraise", str(view))
        time.sleep(0.3)
        restarted = Picture(self.x, view, os.path.join(d, "view-3.png"))
        x3, _, _ = restarted.playhead()
        note("score view playhead after the restart: x %d" % x3)
        self.assertLess(x3, x1, "the playhead did not go back to the new piece's start")
        moved = restarted.differing_columns(after, top, bottom)
        far = [c for c in moved if not (min(x3, x2) - reach <= c <= max(x3, x2) + reach)]
        self.assertGreater(len(far), before.width // 4, "the view still shows the old piece")

        # Closed with a real close request and opened again with F2, the music playing on.
        self.x.run(win.HELPER, "close", str(view))
        wait_for(lambda: not self.x.visible_windows(app.pid, VIEW_TITLE), "the score view to close", alive=app)
        self.x.run("xdotool", "windowfocus", "--sync", str(window))
        self.x.run("xdotool", "key", "F2")
        wait_for(lambda: self.x.visible_windows(app.pid, VIEW_TITLE), "the score view again", alive=app)

        wait_for(lambda: heard_seconds() > clicked_at + 2.0, "two seconds after the restart", alive=app)
        status, err = session.close_and_wait(window)
        self.assertEqual(status, 0, err)
        self.assertEqual(err, "", "the program wrote to stderr")

        # Everything heard is the offline render with the restart at the tick it was taken up.
        # On a loaded machine the device may run dry for a moment and play silence in between:
        # the frames of music must still all come, in order and unchanged, so silent frames are
        # set aside on both sides before comparing.
        capture = self.recording()
        start = capture.find(live.offline(42, 1)[:FRAME * 1024])
        self.assertGreaterEqual(start, 0, "the music's first buffer was not heard")
        heard = sounding(capture[start:])
        plain_raw = live.offline(42, 30)
        plain = sounding(plain_raw)
        apart = first_difference(heard, 0, plain)
        self.assertLess(apart, len(heard), "the restart was not heard")
        # Where the two part, in frames of the render (its own silent frames counted back in).
        frame = frame_of_sounding(plain_raw, apart // FRAME)
        for tick in range(frame // TICK_FRAMES + 1, frame // TICK_FRAMES - 3, -1):
            result = subprocess.run([win.RENDER, "--seed", "42", "--seconds", "30", "--restart",
                                     "%d:5,3,2,3" % tick, "--format", "raw", "-o", "-"],
                                    capture_output=True, timeout=120, check=True)
            if first_difference(heard, 0, sounding(result.stdout)) == len(heard):
                note("heard %.2f s of music bit for bit (%d silent frames between), restart taken up at "
                     "tick %d, with the score view open"
                     % (len(heard) / FRAME / RATE, (len(capture.rstrip(b"\0")) - start - len(heard)) // FRAME, tick))
                break
        else:
            self.fail("what was heard is no offline render with one restart (apart after %.3f s)"
                      % (apart / FRAME / RATE))


def sounding(data):
    """The frames of data that are not silent, in order."""
    view = memoryview(data)
    return b"".join(view[i:i + FRAME] for i in range(0, len(data) - FRAME + 1, FRAME)
                    if data[i:i + FRAME] != b"\0\0\0\0")


def frame_of_sounding(data, n):
    """The frame index in data of its n-th frame that is not silent."""
    seen = 0
    for i in range(0, len(data) - FRAME + 1, FRAME):
        if data[i:i + FRAME] != b"\0\0\0\0":
            if seen == n:
                return i // FRAME
            seen += 1
    return len(data) // FRAME


if __name__ == "__main__":
    os.makedirs(win.ARTIFACTS, exist_ok=True)
    suite = unittest.TestSuite()
    for name in unittest.TestLoader().getTestCaseNames(ScoreViewPlaysAlong):
        if name in ScoreViewPlaysAlong.__dict__:
            suite.addTest(ScoreViewPlaysAlong(name))
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
