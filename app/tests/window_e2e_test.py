#!/usr/bin/env python3
"""The program `flumbarra` end to end, as a person uses it, on a private X server without a window
manager (so the window's outer geometry is exact): the seed typed into the prompt, the window,
a restart click, a real close request, the exit status; the live output heard through the
private PulseAudio of the audio tests, bit for bit the offline render of the same seed; an early
close on a sink that rewinds; and the error path for a text that is no whole number.

Usage: window_e2e_test.py FLUMBARRA X11_HELPER FLUMBARRA_RENDER AUDIO_TESTS_DIR ARTIFACTS_DIR
Screenshots and the figures measured are kept in ARTIFACTS_DIR. Exits 77 (skipped) when a tool
it needs is not installed.
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

APP, HELPER, RENDER, AUDIO_TESTS, ARTIFACTS = sys.argv[1:6]
del sys.argv[1:6]

for tool in ("Xvfb", "xdotool", "xwininfo", "import", "convert", "pulseaudio", "parec", "pactl"):
    if shutil.which(tool) is None:
        print("skipped: %s is not installed (scripts/deps.sh installs it)" % tool)
        sys.exit(77)

# The private PulseAudio with its recorder comes from the audio tests; that module reads the
# renderer's path from the command line when it is imported.
sys.path.insert(0, AUDIO_TESTS)
sys.argv.insert(1, RENDER)
import live_play_test as live  # noqa: E402

FRAME, RATE = live.FRAME, live.RATE

# A program built with AddressSanitizer or ThreadSanitizer (scripts/sanitize.sh) carries the
# sanitizer's runtime, found by its entry point's name in the executable.
with open(APP, "rb") as _f:
    _image = _f.read()
SANITIZED = b"__asan_init" in _image or b"__tsan_init" in _image
del _image
SANITIZED_GAPS, SANITIZED_GAP_SECONDS = 3, 0.1   # the underruns borne within a long export there
TITLE = "Флюмбарра"
FORM_GEOMETRY = (351, 206, 241, 298)   # left, top, width, height of the outer window
BUTTON1_CENTRE = (80 + 75 // 2, 136 + 25 // 2)


def note(line):
    """A figure or finding for the test's log and the artifacts folder."""
    print(line, flush=True)
    with open(os.path.join(ARTIFACTS, "figures.txt"), "a") as f:
        f.write(line + "\n")


class PrivateX:
    """An Xvfb on a display number it picks itself, and the tools that drive it."""

    def __init__(self, env, processes):
        self.env = env
        read_end, write_end = os.pipe()
        self.server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24",
                                        "-nolisten", "tcp", "-noreset"],
                                       pass_fds=(write_end,), stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        processes.append(self.server)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            number = f.readline().strip()   # written once the server accepts clients
        if not number.isdigit():
            raise RuntimeError("Xvfb did not start")
        env["DISPLAY"] = ":" + number
        env["QT_QPA_PLATFORM"] = "xcb"
        env.pop("WAYLAND_DISPLAY", None)

    def run(self, *args, check=True):
        result = subprocess.run(list(args), env=self.env, stdin=subprocess.DEVNULL, capture_output=True, timeout=20)
        if check and result.returncode != 0:
            raise AssertionError("%s failed: %s" % (" ".join(args), result.stderr.decode(errors="replace")))
        return result.stdout.decode(errors="replace")

    def visible_windows(self, pid, name=None):
        args = ["xdotool", "search", "--onlyvisible", "--pid", str(pid)]
        if name is not None:
            args += ["--all", "--name", "^%s$" % re.escape(name)]   # both conditions, not either
        return [int(w) for w in self.run(*args, check=False).split()]

    def geometry(self, window):
        info = self.run("xwininfo", "-id", str(window))
        field = lambda label: int(re.search(label + r":\s+(-?\d+)", info).group(1))
        return (field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height"))

    def name(self, window):
        return self.run("xdotool", "getwindowname", str(window)).strip()

    def message_box(self, app, timeout=20):
        """The program's message box (titled with the program's name), once it shows."""
        return wait_for(lambda: [w for w in self.visible_windows(app.pid) if self.name(w) == "flumbarra"],
                        "the message box", timeout=timeout, alive=app)[0]

    def copy_text(self, window, app):
        """Ctrl+C over window, again until the clipboard holds something (a box just shown may
        not take keys yet); returns the clipboard's text."""
        self.run("xdotool", "mousemove", "--window", str(window), "10", "10")

        def copy():
            self.run("xdotool", "key", "ctrl+c")
            return self.run(HELPER, "clipboard", check=False)
        return wait_for(copy, "the copied message", alive=app)

    def screenshot(self, path, crop=None):
        self.run("import", "-window", "root", path)
        if crop:
            left, top, width, height = crop
            self.run("convert", path, "-crop", "%dx%d+%d+%d" % (width, height, left, top), "+repage",
                     path.replace(".png", "-crop.png"))


def poll(condition, what, timeout=20, alive=None):
    """Polls condition until it gives something true, and returns that; None after timeout
    seconds. Fails at once if the program `alive` ends."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        if alive is not None and alive.poll() is not None:
            raise AssertionError("the program ended (status %s) while waiting for %s" % (alive.returncode, what))
        time.sleep(0.02)
    return None


def wait_for(condition, what, timeout=20, alive=None):
    """Polls condition until it gives something true; fails after timeout seconds."""
    value = poll(condition, what, timeout, alive)
    if not value:
        raise AssertionError("timed out waiting for " + what)
    return value


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmRSS:\s+(\d+) kB", f.read()).group(1))


class WindowSession:
    """Starts the program and drives its prompt; the caller's processes list stops it."""

    def __init__(self, test, x, processes, args=(), env=None):
        self.test, self.x = test, x
        self.err_path = os.path.join(tempfile.gettempdir(), "flumbarra-e2e-%d.err" % os.getpid())
        with open(self.err_path, "wb") as err:
            self.process = subprocess.Popen([APP, *args], env=env or x.env, stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=err)
        processes.append(self.process)

    def answer_prompt(self, text):
        prompt = wait_for(lambda: self.x.visible_windows(self.process.pid), "the seed prompt", alive=self.process)[0]
        self.x.run("xdotool", "mousemove", "--window", str(prompt), "20", "20")   # keys go where the pointer is
        self.x.run("xdotool", "type", "--delay", "20", "--", text)
        self.x.run("xdotool", "key", "Return")
        return time.monotonic()

    def main_window(self):
        return wait_for(lambda: self.x.visible_windows(self.process.pid, TITLE), "the main window",
                        alive=self.process)[0]

    def close_and_wait(self, window, timeout=10):
        """A real close request (WM_DELETE_WINDOW), then the exit status."""
        self.x.run(HELPER, "close", str(window))
        try:
            status = self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("the program did not end within %d s of the close request" % timeout)
        with open(self.err_path, "rb") as f:
            err = f.read().decode(errors="replace")
        os.unlink(self.err_path)
        return status, err


class WindowPlaysLive(live.PulseServer):
    """The window on the real PortAudio output, heard through the private PulseAudio."""

    def setUp(self):
        super().setUp()
        self.x = PrivateX(self.env, self.processes)

    def heard_seconds(self):
        """Seconds recorded since the first sample that was not zero."""
        with open(self.capture_path, "rb") as f:
            data = f.read()
        first = next((i for i, b in enumerate(data) if b), None)
        return 0 if first is None else (len(data) - first) / FRAME / RATE

    def test_seed_window_restart_close_and_the_live_output_is_the_render(self):
        reference = live.offline(42, 3)
        session = WindowSession(self, self.x, self.processes)
        app = session.process
        entered = session.answer_prompt("42")
        window = session.main_window()
        note("Enter in the prompt to the main window mapped: %.0f ms" % ((time.monotonic() - entered) * 1000))
        self.assertEqual(self.x.name(window), TITLE)
        self.assertEqual(self.x.geometry(window), FORM_GEOMETRY)

        # Wait until more than the reference has been heard, then look and restart.
        heard_seconds = self.heard_seconds
        wait_for(lambda: heard_seconds() > 3.5, "3.5 s of music", timeout=30, alive=app)
        note("resident memory while playing: %d KiB" % resident_kib(app.pid))
        self.x.screenshot(os.path.join(ARTIFACTS, "window.png"), crop=(331, 186, 281, 338))

        clicked_at = heard_seconds()
        self.x.run("xdotool", "mousemove", "--window", str(window), *map(str, BUTTON1_CENTRE), "click", "1")
        # The restarted music plays for a moment before the close.
        wait_for(lambda: heard_seconds() > clicked_at + 0.5, "music after the restart", alive=app)

        status, err = session.close_and_wait(window)
        self.assertEqual(status, 0, err)
        self.assertEqual(err, "", "the program wrote to stderr")

        capture = self.recording()
        start = capture.find(reference[:FRAME * 1024])
        self.assertGreaterEqual(start, 0, "the music's first buffer was not heard")
        heard = live.longest_prefix(capture, start, reference)
        self.assertEqual(heard, len(reference), "heard %.3f s of the render in one run" % (heard / FRAME / RATE))
        # The restart was heard: the music after the click is not the continuation of seed 42.
        longer = live.offline(42, 8)
        music = len(capture.rstrip(b"\0")) - start
        self.assertLess(live.longest_prefix(capture, start, longer), music - FRAME * RATE // 4)


class WindowClosesOnARewindingSink(live.PulseServer):
    """Closing the window in its first second, while a sink that rewinds still stalls the new
    stream: the close (its 500 ms wait included) ends the program within 1.5 s."""
    REWINDS = True

    def setUp(self):
        super().setUp()
        self.x = PrivateX(self.env, self.processes)

    def test_an_early_close_ends_the_program_in_time(self):
        for delay in (0.5, 1.0):
            with self.subTest(delay=delay):
                session = WindowSession(self, self.x, self.processes)
                session.answer_prompt("42")
                window = session.main_window()   # the sound started just before it was shown
                time.sleep(delay)
                self.assertIsNone(session.process.poll(), "the program ended by itself")
                began = time.monotonic()
                status, err = session.close_and_wait(window)
                elapsed = time.monotonic() - began
                note("close request %.1f s after the window showed, to the program's end: %.0f ms"
                     % (delay, elapsed * 1000))
                self.assertEqual(status, 0, err)
                self.assertEqual(err, "", "the program wrote to stderr")
                self.assertLess(elapsed, 1.5)


class WindowKeepsSessions(live.PulseServer):
    """The record of a run in $XDG_DATA_HOME/flumbarra/sessions/, rendered by flumbarra-render
    --session, is what was heard: after a close, and after kill -9 up to its last update."""

    def setUp(self):
        super().setUp()
        self.x = PrivateX(self.env, self.processes)
        self.data = os.path.join(self.dir.name, "data")
        self.env["XDG_DATA_HOME"] = self.data
        self.sessions = os.path.join(self.data, "flumbarra", "sessions")

    def heard_seconds(self):
        with open(self.capture_path, "rb") as f:
            data = f.read()
        first = next((i for i, b in enumerate(data) if b), None)
        return 0 if first is None else (len(data) - first) / FRAME / RATE

    def play_seed_42_and_restart(self):
        """Seed 42, Рестарт after about 2 s, 2 s more. Returns the session and its window."""
        session = WindowSession(self, self.x, self.processes)
        session.answer_prompt("42")
        window = session.main_window()
        app = session.process
        wait_for(lambda: self.heard_seconds() > 2.0, "2 s of music", timeout=30, alive=app)
        self.x.run("xdotool", "mousemove", "--window", str(window), *map(str, BUTTON1_CENTRE), "click", "1")
        clicked_at = self.heard_seconds()
        wait_for(lambda: self.heard_seconds() > clicked_at + 2.0, "2 s after the restart", timeout=30, alive=app)
        return session, window

    def record(self):
        names = [n for n in os.listdir(self.sessions) if n.endswith(".json")]
        self.assertEqual(len(names), 1, names)
        self.assertRegex(names[0], r"^\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.json$")
        path = os.path.join(self.sessions, names[0])
        with open(path) as f:
            return path, json.load(f)

    def records(self):
        return sorted(os.path.join(self.sessions, n) for n in os.listdir(self.sessions) if n.endswith(".json"))

    def answer_file_dialog(self, app, title, path, on_return=lambda: None):
        """Types path into the file dialog's name field and accepts it; returns what on_return
        gave just before the Return that closed the dialog. A loaded machine (the sanitizer
        stage) may show the dialog before its name field takes keys, and the field's completer
        may pop up late and take a Return for itself: while the dialog stays, the Return is
        pressed again, then the whole name typed again."""
        dialog = wait_for(lambda: self.x.visible_windows(app.pid, title), "the dialog " + title, alive=app)[0]
        closed = lambda: dialog not in self.x.visible_windows(app.pid)
        for press in range(6):
            if press % 2 == 0:   # the name (again), with longer pauses for the field each time
                pause = 0.3 * (press // 2 + 1)
                self.x.run("xdotool", "mousemove", "--window", str(dialog), "30", "30")
                self.x.run("xdotool", "windowfocus", "--sync", str(dialog), check=False)
                time.sleep(pause)
                self.x.run("xdotool", "key", "ctrl+a")
                self.x.run("xdotool", "type", "--delay", "10", "--", path)
                time.sleep(pause)
            returned = on_return()
            self.x.run("xdotool", "key", "Return")
            if poll(closed, "the dialog " + title + " to close", timeout=5, alive=app):
                return returned
            note("the dialog %s stayed after Return (press %d)" % (title, press + 1))
        self.x.screenshot(os.path.join(ARTIFACTS, "dialog-not-taken.png"))
        raise AssertionError("the dialog %s did not take %s" % (title, path))

    def assert_heard_is_the_render(self, path, capture=None, no_gap_within=None):
        """The capture holds the record's render in order, every frame of it up to the last
        0.5 s, and nothing else but silence. Returns where silence broke the run (seconds of
        music, length): an underrun of the device inserts silence and loses nothing, and a
        machine shared by many builds may starve the stream now and then; the figures keep
        each one. Inside `no_gap_within` (seconds from, to) there must be none."""
        rendered = live.session_render(path)
        capture = self.recording() if capture is None else capture
        start = capture.find(rendered[:FRAME * 1024])
        self.assertGreaterEqual(start, 0, "the music's first buffer was not heard")
        c, r, gaps = start, 0, []
        while r < len(rendered):
            n = live.longest_prefix(capture, c, rendered[r:])
            c, r = c + n, r + n
            if r >= len(rendered):
                break
            resume = capture.find(rendered[r:r + FRAME * 1024], c)
            if resume < 0 or capture[c:resume].count(0) != resume - c:
                break
            gaps.append(((c - start) / FRAME / RATE, (resume - c) / FRAME / RATE))
            c = resume
        rest = capture[c:]
        self.assertEqual(rest.count(0), len(rest), "music was heard beyond the render, or other music: the capture "
                         "leaves the render after %.3f s of its %.3f s" % (r / FRAME / RATE, len(rendered) / FRAME / RATE))
        note("session render %.3f s, heard of it %.3f s, gaps (at, seconds) %s" %
             (len(rendered) / FRAME / RATE, r / FRAME / RATE, gaps))
        self.assertLessEqual(len(rendered) - r, FRAME * RATE // 2, "the render is over 0.5 s longer than heard")
        for at, length in gaps:
            if no_gap_within:
                self.assertFalse(no_gap_within[0] <= at <= no_gap_within[1] or
                                 no_gap_within[0] <= at + length <= no_gap_within[1],
                                 "a gap of %.3f s at %.3f s, during the export" % (length, at))
        return gaps

    def test_closed_run_record_renders_what_was_heard(self):
        session, window = self.play_seed_42_and_restart()
        status, err = session.close_and_wait(window)
        self.assertEqual((status, err), (0, ""))
        path, doc = self.record()
        self.assertEqual((doc["version"], doc["seed_text"], doc["seed"]), (1, "42", 42))
        self.assertEqual(doc["settings"], {"harmonics": [5, 3, 2], "chorus": 3})
        self.assertEqual(len(doc["restarts"]), 1, doc["restarts"])
        self.assertEqual(os.listdir(self.sessions), [os.path.basename(path)])
        self.assert_heard_is_the_render(path)

    def test_killed_run_record_renders_what_was_heard_up_to_its_last_update(self):
        session, window = self.play_seed_42_and_restart()
        # The frame count is written every 2 s while the music plays: kill after such an update.
        wait_for(lambda: self.record()[1]["frames"] > 4 * RATE, "an update 4 s into the music", timeout=15,
                 alive=session.process)
        os.kill(session.process.pid, signal.SIGKILL)
        session.process.wait(timeout=10)
        path, doc = self.record()
        self.assertEqual(len(doc["restarts"]), 1, doc["restarts"])
        self.assert_heard_is_the_render(path)


    def test_ctrl_s_saves_the_record_of_that_moment_while_the_music_plays_on(self):
        session, window = self.play_seed_42_and_restart()
        app = session.process
        saved = os.path.join(self.dir.name, "heard.flac")
        self.x.run("xdotool", "mousemove", "--window", str(window), "120", "250")
        pressed_at = self.heard_seconds()
        self.x.run("xdotool", "key", "ctrl+s")
        accepted_at = self.answer_file_dialog(app, "Сохранить услышанное", saved, on_return=self.heard_seconds)
        wait_for(lambda: os.path.exists(saved), "the saved file", timeout=60, alive=app)
        saved_at = self.heard_seconds()
        note("Ctrl+S pressed at %.2f s of music, the file name given at %.2f s, the file there at %.2f s" %
             (pressed_at, accepted_at, saved_at))
        wait_for(lambda: self.heard_seconds() > saved_at + 1.0, "music after the export", alive=app)
        status, err = session.close_and_wait(window)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(sorted(os.listdir(self.dir.name)).count("heard.flac"), 1)
        self.assertEqual([n for n in os.listdir(self.dir.name) if n.startswith("heard")], ["heard.flac"])

        wav = os.path.join(self.dir.name, "heard.wav")
        subprocess.run(["sndfile-convert", "-pcm16", saved, wav], check=True, capture_output=True, timeout=60)
        import wave
        with wave.open(wav) as w:
            self.assertEqual((w.getframerate(), w.getnchannels(), w.getsampwidth()), (RATE, 2, 2))
            frames = w.getnframes()
            decoded = w.readframes(frames)
        note("Ctrl+S at %.2f s heard: the file holds %.2f s" % (pressed_at, frames / RATE))
        self.assertLess(abs(frames / RATE - pressed_at), 0.5)
        path, doc = self.record()
        self.assertEqual(decoded, live.session_render(path, "--frames", str(frames)))
        # The live sound went on without a gap through the export: the whole capture is the record.
        self.assert_heard_is_the_render(path, no_gap_within=(accepted_at, saved_at + 0.2))


    def test_the_live_sound_has_no_gap_through_a_long_export(self):
        # The export is made 300 s of music long (about 2 s of work for the one render
        # thread it gets here, many under the sanitizers) while the live sound is captured.
        seconds = 300
        saved = os.path.join(self.dir.name, "long.flac")
        self.env["FLUMBARRA_EXPORT_TEST_SECONDS"] = str(seconds)
        self.env["FLUMBARRA_TEST_FILE_CHOICES"] = saved   # the save dialog's answer (typed in the test above)
        session, window = self.play_seed_42_and_restart()
        app = session.process
        self.x.run("xdotool", "mousemove", "--window", str(window), "120", "250")
        accepted_at = self.heard_seconds()
        self.x.run("xdotool", "key", "ctrl+s")
        wait_for(lambda: os.path.exists(saved), "the saved file", timeout=300, alive=app)
        saved_at = self.heard_seconds()
        note("a %d s export took %.2f s of live music" % (seconds, saved_at - accepted_at))
        wait_for(lambda: self.heard_seconds() > saved_at + 1.0, "music after the export", alive=app)
        status, err = session.close_and_wait(window)
        self.assertEqual((status, err), (0, ""))
        path, doc = self.record()
        decoded = subprocess.run(["sndfile-convert", "-pcm16", saved, os.path.join(self.dir.name, "long.wav")],
                                 capture_output=True, timeout=120)
        self.assertEqual(decoded.returncode, 0, decoded.stderr)
        import wave
        with wave.open(os.path.join(self.dir.name, "long.wav")) as w:
            self.assertEqual(w.getnframes(), seconds * RATE)
            self.assertEqual(w.readframes(w.getnframes()), live.session_render(path, "--seconds", str(seconds)))
        export = (accepted_at, saved_at + 0.2)
        if not SANITIZED:
            self.assert_heard_is_the_render(path, no_gap_within=export)
            return
        # Under the sanitizers the fill renders several times slower, beside the export's
        # threads, the window and the recorder on the same cores, and the server holds 100 ms
        # ahead: a starved fill lets the stream run dry for a moment. That silence loses and
        # alters nothing (the comparison proves every frame of the music heard in order), so
        # there a few short underruns are borne: at most SANITIZED_GAPS, each at most
        # SANITIZED_GAP_SECONDS, within the export.
        gaps = self.assert_heard_is_the_render(path)
        within = [(at, length) for at, length in gaps
                  if export[0] <= at <= export[1] or export[0] <= at + length <= export[1]]
        note("sanitized build: %d underrun(s) within the export %s" % (len(within), within))
        self.assertLessEqual(len(within), SANITIZED_GAPS, "underruns within the export: %s" % within)
        for at, length in within:
            self.assertLessEqual(length, SANITIZED_GAP_SECONDS, "an underrun of %.3f s at %.3f s" % (length, at))

    def test_ctrl_o_plays_a_saved_session_from_its_start_and_a_malformed_one_gets_an_error_box(self):
        old = os.path.join(self.dir.name, "old.json")
        with open(old, "w") as f:
            json.dump({"version": 1, "program": "flumbarra 0.1.0", "seed_text": "42", "seed": 42,
                       "settings": {"harmonics": [5, 3, 2], "chorus": 3},
                       "restarts": [{"tick": 40, "harmonics": [1, 2, 3], "chorus": 2}], "frames": 20 * RATE}, f)
        bad = os.path.join(self.dir.name, "bad.json")
        with open(bad, "w") as f:
            f.write('{"version": 1, "program": "x", "seed_text": "1", "seed": 1, "settings": {"harmonics": [5, 3, 2], '
                    '"chorus": 3}, "restarts": [{"tick": 9, "harmonics": [1, 1, 1], "chorus": 1}, '
                    '{"tick": 3, "harmonics": [1, 1, 1], "chorus": 1}], "frames": 5}')
        # The open dialog's two answers, in turn (the save dialog's own test types into it).
        self.env["FLUMBARRA_TEST_FILE_CHOICES"] = bad + "\n" + old
        session = WindowSession(self, self.x, self.processes)
        session.answer_prompt("7")
        window = session.main_window()
        app = session.process
        wait_for(lambda: self.heard_seconds() > 1.0, "music of seed 7", timeout=30, alive=app)

        # A click on an empty part makes the window the active one, where its shortcuts work.
        self.x.run("xdotool", "mousemove", "--window", str(window), "120", "250", "click", "1")
        self.x.run("xdotool", "key", "ctrl+o")
        copied = self.x.copy_text(self.x.message_box(app, timeout=60), app)
        self.assertIn("restart 2: tick 3 comes after tick 9", copied)
        self.x.run("xdotool", "key", "Return")
        self.assertEqual(len(self.records()), 1, "a malformed session changed the run")

        self.x.run("xdotool", "mousemove", "--window", str(window), "120", "250", "click", "1")
        self.x.run("xdotool", "key", "ctrl+o")
        wait_for(lambda: len(self.records()) == 2, "the record of the session played again", alive=app)
        opened_at = self.heard_seconds()
        wait_for(lambda: self.heard_seconds() > opened_at + 3.0, "3 s of the opened session", timeout=30, alive=app)
        status, err = session.close_and_wait(window)
        self.assertEqual((status, err), (0, ""))

        first, second = self.records()
        with open(second) as f:
            doc = json.load(f)
        self.assertEqual((doc["seed_text"], doc["restarts"]), ("42", [{"tick": 40, "harmonics": [1, 2, 3], "chorus": 2}]))
        # The session played again is the saved one from its start, heard without a gap.
        self.assertEqual(live.session_render(second), live.session_render(old, "--frames", str(doc["frames"])))
        self.assert_heard_is_the_render(second)

    def test_ctrl_o_of_hostile_files_gets_an_error_box_and_the_run_plays_on(self):
        """Files that would hold or swamp a careless reader: each gives its error box at once,
        the music plays on meanwhile and the run's own record keeps growing."""
        d = self.dir.name
        deep = os.path.join(d, "deep.json")
        with open(deep, "w") as f:
            f.write('{"a":' * 100000 + "1" + "}" * 100000)
        fifo = os.path.join(d, "fifo.json")
        os.mkfifo(fifo)
        writer = os.open(fifo, os.O_RDWR)   # a writer that never writes: a blocking read would wait for ever
        key = os.path.join(d, "key.json")
        with open(key, "w") as f:
            f.write('{"version": 1, "' + "k" * (15 << 20) + '": 0}')
        rows = [(deep, "nested more than 8 deep"), (fifo, "is not a regular file"),
                (key, "a text of more than 1024 bytes: \"" + "k" * 80 + "\u2026\"")]
        self.env["FLUMBARRA_TEST_FILE_CHOICES"] = "\n".join(path for path, _ in rows)
        try:
            session = WindowSession(self, self.x, self.processes)
            session.answer_prompt("7")
            window = session.main_window()
            app = session.process
            wait_for(lambda: self.heard_seconds() > 1.0, "music of seed 7", timeout=30, alive=app)
            for path, error in rows:
                with self.subTest(file=os.path.basename(path)):
                    before = self.heard_seconds()
                    self.x.run("xdotool", "mousemove", "--window", str(window), "120", "250", "click", "1")
                    self.x.run("xdotool", "key", "ctrl+o")
                    box = self.x.message_box(app, timeout=60)
                    copied = self.x.copy_text(box, app)
                    self.assertIn(error, copied)
                    self.assertLess(len(copied), 1000)
                    self.x.run("xdotool", "key", "Return")
                    wait_for(lambda: not [w for w in self.x.visible_windows(app.pid) if self.x.name(w) == "flumbarra"],
                             "the error box to close", timeout=30, alive=app)
                    # The sound went on through the box: the window's work never waited on the file.
                    wait_for(lambda: self.heard_seconds() > before + 1.0, "1 s more music", timeout=30, alive=app)
            self.assertEqual(len(self.records()), 1, "a refused file changed the run")
            heard = self.heard_seconds()
            status, err = session.close_and_wait(window)
            self.assertEqual((status, err), (0, ""))
        finally:
            os.close(writer)
        path, doc = self.record()
        self.assertEqual((doc["seed_text"], doc["restarts"]), ("7", []))
        self.assertGreaterEqual(doc["frames"], int((heard - 0.5) * RATE))
        self.assert_heard_is_the_render(path)


class WindowWithoutSound(unittest.TestCase):
    """A seed text that does not convert: the error box, then the window without sound."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="flumbarra-window-")
        d = self.dir.name
        self.env = live.no_device_env(d)   # no device, whatever the machine has
        self.processes = []
        self.x = PrivateX(self.env, self.processes)

    def tearDown(self):
        for process in reversed(self.processes):
            live.stop_process(process)
        self.dir.cleanup()

    def test_error_box_then_the_window_opens_and_closes(self):
        session = WindowSession(self, self.x, self.processes)
        app = session.process
        session.answer_prompt("abc")
        box = self.x.message_box(app)
        self.assertEqual(self.x.visible_windows(app.pid, TITLE), [], "the window opened before the box")
        x, y, width, height = self.x.geometry(box)
        self.x.screenshot(os.path.join(ARTIFACTS, "error-box.png"), crop=(x - 10, y - 10, width + 20, height + 20))

        copied = self.x.copy_text(box, app)
        self.assertIn("flumbarra", copied)
        self.assertIn("'abc' is not a valid integer value.", copied)
        self.x.run("xdotool", "key", "Return")

        window = session.main_window()
        self.assertEqual(self.x.geometry(window), FORM_GEOMETRY)
        self.x.run("xdotool", "mousemove", "--window", str(window), *map(str, BUTTON1_CENTRE), "click", "1")
        status, err = session.close_and_wait(window)
        self.assertEqual(status, 0, err)
        self.assertEqual(err, "", "the program wrote to stderr")

    def test_silent_runs_keep_no_session_record(self):
        # A seed with no device, and a seed text that is no whole number.
        self.env["XDG_DATA_HOME"] = os.path.join(self.dir.name, "data")
        for text in ("42", "abc"):
            session = WindowSession(self, self.x, self.processes)
            session.answer_prompt(text)
            if text == "abc":
                box = self.x.message_box(session.process)
                self.x.run("xdotool", "mousemove", "--window", str(box), "10", "10")
                self.x.run("xdotool", "key", "Return")
            window = session.main_window()
            time.sleep(0.5)
            status, err = session.close_and_wait(window)
            self.assertEqual((status, err), (0, ""), text)
            self.assertFalse(os.path.exists(os.path.join(self.dir.name, "data", "flumbarra", "sessions")), text)

    def test_without_a_display_one_line_and_status_1(self):
        env = {k: v for k, v in self.env.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
        result = subprocess.run([APP], env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=20)
        self.assertEqual((result.returncode, result.stdout), (1, b""))
        lines = result.stderr.decode().splitlines()
        self.assertEqual(len(lines), 1, result.stderr)
        self.assertTrue(lines[0].startswith("flumbarra: cannot open the window: "), lines[0])


if __name__ == "__main__":
    os.makedirs(ARTIFACTS, exist_ok=True)
    suite = unittest.TestSuite()
    loader = unittest.TestLoader()
    for case in (WindowPlaysLive, WindowClosesOnARewindingSink, WindowKeepsSessions, WindowWithoutSound):
        suite.addTests(loader.loadTestsFromTestCase(case))
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
