#!/usr/bin/env python3
"""The window's playback controls end to end: pause and resume with Space, the desktop's media
controls (MPRIS) over a private session bus, and the sleep timer's fade. The real program under
a private X server, heard through the private PulseAudio of the audio tests: what was heard,
with the silence of the pauses taken out, is the uninterrupted offline render bit for bit (the
sleep timer's fade reproduced from its definition by frame number). The output switched from
the menu while playing, and the sound server killed and started again: the captures joined are
the window's session record rendered, not a frame skipped or repeated.

Usage: window_media_test.py FLUMBARRA X11_HELPER FLUMBARRA_RENDER AUDIO_TESTS_DIR ARTIFACTS_DIR
Exits 77 (skipped) when a tool it needs is not installed.
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import window_e2e_test as e2e  # noqa: E402  (takes the five paths from the command line)
import output_device_test as output_devices  # noqa: E402  (from the audio tests, like live_play_test)

live = e2e.live
FRAME, RATE = live.FRAME, live.RATE
FILL = 1024                    # frames a fill renders
SLEEP_FADE = 30 * RATE         # frames the sleep timer fades over
MPRIS = ["--dest", "org.mpris.MediaPlayer2.flumbarra", "--object-path", "/org/mpris/MediaPlayer2"]

for tool in ("dbus-daemon", "gdbus"):
    if shutil.which(tool) is None:
        print("skipped: %s is not installed (scripts/deps.sh installs it)" % tool)
        sys.exit(77)


def heard_across_pauses(test, capture, reference):
    """Checks that what capture holds, its silent frames left out, is the reference from its
    start, and counts the pauses: stretches of silence of 0.4 s or more between the music.
    (The sound server's output holds its stream for a pause: the music stops and goes on to the
    sample, without the fades a pause in the fill has.) Returns the pauses and frames heard."""
    heard = live.without_silent_frames(capture)
    music = live.without_silent_frames(reference)
    test.assertTrue(heard, "nothing was heard")
    test.assertEqual(live.longest_prefix(heard, 0, music), len(heard), "not the uninterrupted piece")
    frames = [capture[i:i + FRAME] != bytes(FRAME) for i in range(0, len(capture) - FRAME + 1, FRAME)]
    first, last = frames.index(True), len(frames) - 1 - frames[::-1].index(True)
    pauses, run = 0, 0
    for sounding in frames[first:last + 1]:
        if sounding:
            pauses += run >= 0.4 * RATE
            run = 0
        else:
            run += 1
    return pauses, len(heard) // FRAME


def window_record(test, data):
    """The one session record the window kept under XDG_DATA_HOME `data`: its path and content."""
    folder = os.path.join(data, "flumbarra", "sessions")
    names = [n for n in os.listdir(folder) if n.endswith(".json")]
    test.assertEqual(len(names), 1, names)
    with open(os.path.join(folder, names[0])) as f:
        return os.path.join(folder, names[0]), json.load(f)


class PrivateBus:
    """A session bus of our own, on a socket in `folder`."""

    def __init__(self, folder, env, processes):
        socket = os.path.join(folder, "bus")
        read_end, write_end = os.pipe()
        process = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                    "--address=unix:path=" + socket, "--print-address=%d" % write_end],
                                   pass_fds=(write_end,), env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        processes.append(process)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            address = f.readline().strip()
        if not address:
            raise RuntimeError("dbus-daemon did not start")
        env["DBUS_SESSION_BUS_ADDRESS"] = address
        self.env = env

    def call(self, method, *args):
        result = subprocess.run(["gdbus", "call", "--session", *MPRIS, "--method", method, *args], env=self.env,
                                stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=20)
        if result.returncode != 0:
            raise AssertionError("gdbus %s failed: %s" % (method, result.stderr))
        return result.stdout.strip()

    def get(self, interface, name):
        return self.call("org.freedesktop.DBus.Properties.Get", interface, name)

    def status(self):
        return self.get("org.mpris.MediaPlayer2.Player", "PlaybackStatus")


class WindowMedia(live.PrivatePulse):
    def setUp(self):
        super().setUp()
        # No session bus unless a test starts one: the program must work as before, silently.
        self.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(self.dir.name, "no-bus")
        self.x = e2e.PrivateX(self.env, self.processes)

    def open_window(self, *args, **env):
        session = e2e.WindowSession(self, self.x, self.processes, args=args, env=dict(self.env, **env))
        return session, session.main_window()

    def heard(self):
        """Seconds since the first sound, and seconds of silence at the end of the capture."""
        with open(self.capture_path, "rb") as f:
            data = f.read()
        first = next((i for i, b in enumerate(data) if b), None)
        if first is None:
            return 0.0, 0.0
        trailing = len(data) - len(data.rstrip(b"\0"))
        return (len(data) - first) / FRAME / RATE, trailing / FRAME / RATE

    def wait_music(self, app, seconds_more):
        """Waits until `seconds_more` of sound beyond what is heard now has been recorded."""
        goal = self.heard()[0] + seconds_more
        e2e.wait_for(lambda: self.heard()[0] > goal and self.heard()[1] < 0.05, "music", timeout=30, alive=app)

    def wait_silence(self, app, seconds):
        e2e.wait_for(lambda: self.heard()[1] > seconds, "%.1f s of silence" % seconds, timeout=30, alive=app)

    def finish(self, session, window):
        status, err = session.close_and_wait(window)
        self.assertEqual((status, err), (0, ""))
        capture = self.recording()
        # Kept for a look when the checks below fail: 16-bit stereo at 44100 Hz.
        with open(os.path.join(e2e.ARTIFACTS, self._testMethodName + ".raw"), "wb") as f:
            f.write(capture)
        return capture

    def test_space_pauses_and_resumes_from_the_next_sample(self):
        reference = live.offline(42, 12)
        session, window = self.open_window("--seed", "42")
        app = session.process
        self.wait_music(app, 1.5)
        # Without a window manager nothing gives the window the focus: do what one would.
        self.x.run("xdotool", "windowfocus", "--sync", str(window))
        for presses in range(2):
            pressed = time.monotonic()
            self.x.run("xdotool", "key", "space")
            self.wait_silence(app, 0.6)
            e2e.note("Space to silence on the capture: at most %.0f ms (polled)" %
                     ((time.monotonic() - pressed - 0.6) * 1000))
            self.x.run("xdotool", "key", "space")
            self.wait_music(app, 0.8)
        capture = self.finish(session, window)
        pauses, frames = heard_across_pauses(self, capture, reference)
        self.assertEqual(pauses, 2)
        self.assertGreater(frames, 3 * RATE)

    def test_media_controls_over_a_private_session_bus(self):
        bus = PrivateBus(self.dir.name, self.env, self.processes)
        reference = live.offline(42, 12)
        session, window = self.open_window("--seed", "42")
        app = session.process
        self.assertEqual(bus.get("org.mpris.MediaPlayer2", "Identity"), "(<'Flumbarra'>,)")
        metadata = bus.get("org.mpris.MediaPlayer2.Player", "Metadata")
        for item in ("'flumbarra:seed': <42>", "'flumbarra:harmonics': <[5, 3, 2]>", "'flumbarra:chorus': <3>",
                     "'xesam:title': <'Число 42'>", "'mpris:trackid': <objectpath '/org/flumbarra/Piece/0'>"):
            self.assertIn(item, metadata)
        self.wait_music(app, 1.0)
        self.assertEqual(bus.status(), "(<'Playing'>,)")
        # Pause and Play, then Stop (a pause) and PlayPause: the status follows every call.
        for pause, play in (("Pause", "Play"), ("Stop", "PlayPause")):
            bus.call("org.mpris.MediaPlayer2.Player." + pause)
            self.assertEqual(bus.status(), "(<'Paused'>,)")
            self.wait_silence(app, 0.5)
            bus.call("org.mpris.MediaPlayer2.Player." + play)
            self.assertEqual(bus.status(), "(<'Playing'>,)")
            self.wait_music(app, 0.8)
        bus.call("org.mpris.MediaPlayer2.Player.PlayPause")
        self.assertEqual(bus.status(), "(<'Paused'>,)")
        self.wait_silence(app, 0.3)
        # A restart (while paused, so nothing more is heard) is a new track with its settings.
        self.x.run("xdotool", "mousemove", "--window", str(window), *map(str, e2e.BUTTON1_CENTRE), "click", "1")
        e2e.wait_for(lambda: "Piece/1" in bus.get("org.mpris.MediaPlayer2.Player", "Metadata"), "the new track",
                     alive=app)
        capture = self.finish(session, window)
        pauses, frames = heard_across_pauses(self, capture, reference)
        self.assertEqual(pauses, 2)   # and the last, to the end
        self.assertGreater(frames, 2.6 * RATE)

    def test_the_sleep_timer_fades_out_then_pauses(self):
        bus = PrivateBus(self.dir.name, self.env, self.processes)
        seconds = 3
        data = os.path.join(self.dir.name, "data")
        session, window = self.open_window("--seed", "7", FLUMBARRA_SLEEP_TEST_SECONDS=str(seconds), XDG_DATA_HOME=data)
        app = session.process
        e2e.wait_for(lambda: bus.status() == "(<'Paused'>,)", "the pause at the timer's end", timeout=30, alive=app)
        self.wait_silence(app, 0.5)
        capture = self.finish(session, window)
        reference = live.offline(7, seconds + 2)
        start = capture.find(reference[:FRAME * FILL])
        self.assertGreaterEqual(start, 0, "the music's first buffer was not heard")
        # The timer starts once the first fills are queued, which it leaves as they are; its end
        # is a whole number of fills after the frames counted when it was set. A fill being
        # rendered at that moment is not counted yet and plays unfaded, so the fade may begin one
        # fill after that count. Find the start and the end whose fade the capture holds.
        length = -(-seconds * RATE // FILL) * FILL
        heard = live.without_silent_frames(capture[start:])   # an underrun's silence is no fault here
        for queued, in_flight in ((q, f) for q in range(0, 64) for f in (0, 1)):
            begin, end = queued * FILL, length + (queued - in_flight) * FILL
            expected = reference[:FRAME * begin] + live.ramped(reference[FRAME * begin:FRAME * end], begin, end,
                                                          end - SLEEP_FADE)
            if heard == live.without_silent_frames(expected):
                e2e.note("sleep timer: %d fills rendered before it started (%d of them in flight when it was set); "
                         "faded out at frame %d" % (queued, in_flight, end))
                break
        else:
            self.fail("the capture is not the piece under the sleep timer's fade")
        # The run's record keeps the fade: its render is what was heard, to the last frame.
        folder = os.path.join(data, "flumbarra", "sessions")
        records = [os.path.join(folder, n) for n in os.listdir(folder) if n.endswith(".json")]
        self.assertEqual(len(records), 1, records)
        self.assertEqual(live.session_render(records[0]), expected)

    def remember_device(self, name):
        folder = os.path.join(self.dir.name, "Flumbarra")   # under XDG_CONFIG_HOME
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "Flumbarra.conf"), "w") as f:
            f.write("[output]\ndevice=%s\n" % name)

    def switch_output(self, paused):
        """The window plays on a remembered second sink; its menu then switches it to the
        default (with `paused`: between a pause and the resume, both with Space). The two
        captures are one stream, the run's record rendered, and the record has no gap."""
        second = "flumbarra_second"
        self.assertEqual(self.pactl("load-module", "module-null-sink", "sink_name=" + second, "format=s16le",
                                    "rate=%d" % RATE, "channels=2", "norewinds=1").returncode, 0)
        second_path = os.path.join(self.dir.name, "second.raw")
        self.start(["parec", "--raw", "--format=s16le", "--rate=%d" % RATE, "--channels=2", "-d", second + ".monitor",
                    "--latency-msec=20"], stdout=second_path, log="parec-second.log")
        self.remember_device(second)
        # The submenu's mnemonic is a Cyrillic letter that the display's keymap lacks. Bound to a
        # spare key for good, it is typed as it is; otherwise xdotool maps a key for each press and
        # puts it back, and a loaded program that reads the press after that gets no letter.
        self.x.run("xmodmap", "-e", "keycode 248 = Cyrillic_ve Cyrillic_VE")
        data = os.path.join(self.dir.name, "data")
        session, window = self.open_window("--seed", "42", XDG_DATA_HOME=data)
        app = session.process

        def second_heard():
            with open(second_path, "rb") as f:
                return f.read()
        e2e.wait_for(lambda: len(second_heard()) > FRAME * RATE and any(second_heard()[-FRAME * 4410:]),
                     "music on the remembered output", alive=app)
        self.assertEqual(self.heard()[0], 0.0, "sound on the default output")
        self.x.run("xdotool", "windowfocus", "--sync", str(window))
        if paused:
            self.x.run("xdotool", "key", "space")
            e2e.wait_for(lambda: len(second_heard()) - len(second_heard().rstrip(b"\0")) > FRAME * RATE * 3 // 10,
                         "the pause", alive=app)
        # The context menu, then "Устройство вывода" by its mnemonic, then its first entry, the
        # default; each key once its menu is open (a loaded machine may take a while to show it).
        windows = len(self.x.visible_windows(app.pid))
        self.x.run("xdotool", "mousemove", "--window", str(window), "200", "260", "click", "3")
        e2e.wait_for(lambda: len(self.x.visible_windows(app.pid)) > windows, "the context menu", alive=app)
        time.sleep(0.2)
        self.x.run("xdotool", "key", "Cyrillic_ve")
        e2e.wait_for(lambda: len(self.x.visible_windows(app.pid)) > windows + 1, "the output menu", alive=app)
        # The outputs are listed on a worker: until they are there the menu holds "…" alone and
        # takes no Return. Pressed again while the menus stay, within a bound.
        for press in range(10):
            time.sleep(0.2)
            self.x.run("xdotool", "key", "Return")
            if e2e.poll(lambda: len(self.x.visible_windows(app.pid)) == windows, "the menus to close", timeout=1,
                        alive=app):
                break
        else:
            raise AssertionError("the output menu took no Return in 10 presses")
        if paused:
            time.sleep(0.5)
            self.assertEqual(self.heard()[0], 0.0, "sound on the new output while paused")
            self.x.run("xdotool", "key", "space")
        e2e.wait_for(lambda: self.heard()[0] > 1.0, "music on the default output", alive=app)
        # The device remembered under the older settings name was taken over into the one file.
        with open(os.path.join(self.dir.name, "flumbarra", "flumbarra.conf")) as f:
            self.assertNotIn("device=", f.read(), "the default was not remembered")
        with open(os.path.join(self.dir.name, "Flumbarra", "Flumbarra.conf")) as f:
            self.assertNotIn("device=", f.read(), "the older settings were read again")
        capture = self.finish(session, window)
        # The old sink's stream ends where the server stopped reading it and the new one starts
        # there.
        path, record = window_record(self, data)
        self.assertNotIn("gaps", record)
        rendered = live.session_render(path)
        self.assertEqual(rendered[:FRAME * RATE], live.offline(42, 1))
        heard = output_devices.assert_joined_exactly(self, [second_heard(), capture], rendered)
        e2e.note("output switched %s: %d frames heard on the remembered output, then %d on the default; joined "
                 "exactly" % ("while paused" if paused else "while playing", *heard))

    def test_the_remembered_output_and_switching_it_while_playing(self):
        self.switch_output(paused=False)

    def test_switching_the_output_while_paused(self):
        self.switch_output(paused=True)

    def test_a_remembered_output_that_is_gone_gives_one_line_and_the_default(self):
        self.remember_device("flumbarra_unplugged")
        session, window = self.open_window("--seed", "42")
        e2e.wait_for(lambda: self.heard()[0] > 0.5, "music on the default output", alive=session.process)
        status, err = session.close_and_wait(window)
        self.assertEqual(status, 0)
        self.assertEqual(err, "flumbarra: the output device 'flumbarra_unplugged' is not there; playing on the "
                              "default output\n")


class WindowSurvivesTheServer(output_devices.TwoSinks):
    """The window playing while its sound server is killed and started again."""

    def setUp(self):
        super().setUp()
        self.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(self.dir.name, "no-bus")
        self.x = e2e.PrivateX(self.env, self.processes)

    def test_the_sound_comes_back_after_the_server_is_killed_and_started_again(self):
        data = os.path.join(self.dir.name, "data")
        session = e2e.WindowSession(self, self.x, self.processes, args=("--seed", "42"),
                                    env=dict(self.env, XDG_DATA_HOME=data))
        window = session.main_window()
        app = session.process
        self.wait_for(lambda: self.heard_bytes(output_devices.SINKS[0]) > FRAME * RATE, "a second of music")
        live.stop_process(self.server)
        time.sleep(0.5)
        restarted = time.monotonic()
        self.start_server()
        back = self.wait_for(lambda: self.heard_bytes(output_devices.SINKS[0]) > 0 and time.monotonic(),
                             "the music to come back", timeout=10) - restarted
        self.assertLess(back, 3.0)
        time.sleep(0.5)
        status, err = session.close_and_wait(window)
        self.assertEqual(status, 0, err)
        lines = err.splitlines()
        self.assertEqual(len(lines), 2, err)
        self.assertTrue(lines[0].startswith("flumbarra: the sound server went away"), lines[0])
        self.assertEqual(lines[1], "flumbarra: playing again on " + output_devices.SINKS[0])
        # The record's render, its one gap skipping nothing, is what the two captures hold.
        path, record = window_record(self, data)
        rendered = live.session_render(path)
        self.assertEqual(rendered[:FRAME * RATE], live.offline(42, 1))
        heard = output_devices.assert_joined_exactly(self, self.captured(output_devices.SINKS[0]), rendered)
        gaps = record.get("gaps", [])
        self.assertEqual(len(gaps), 1, gaps)
        self.assertEqual(gaps[0]["skipped"], 0)
        output_devices.gap_is_placed_at(self, gaps[0], rendered, heard[0])
        e2e.note("window, server restarted: sound back %.0f ms after the new server started; %d frames heard "
                 "before, joined exactly; the record's gap: %s" % (back * 1000, heard[0], gaps[0]))

    def test_the_sound_follows_its_unloaded_sink_to_the_default_and_back(self):
        data = os.path.join(self.dir.name, "data")
        folder = os.path.join(self.dir.name, "Flumbarra")   # the remembered output, under XDG_CONFIG_HOME
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "Flumbarra.conf"), "w") as f:
            f.write("[output]\ndevice=%s\n" % output_devices.SINKS[1])
        session = e2e.WindowSession(self, self.x, self.processes, args=("--seed", "42"),
                                    env=dict(self.env, XDG_DATA_HOME=data))
        window = session.main_window()
        self.unload_and_load_again(output_devices.SINKS[1], session.process)
        status, err = session.close_and_wait(window)
        self.assertEqual(status, 0, err)
        self.assertEqual(len(err.splitlines()), 2, err)
        path, _ = window_record(self, data)
        e2e.note("window, sink unloaded and loaded again: " +
                 self.check_unload_record(path, self.sink_captures(output_devices.SINKS[1])))


class MuteServer:
    """A sound server's socket that takes every connection and never says a word: a client
    waits for its answer until its own time-out."""

    def __init__(self, path):
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        self.listener.listen(16)
        self.held = []
        self.thread = threading.Thread(target=self.hold, daemon=True)
        self.thread.start()

    def hold(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:   # closed: the test is over
                return
            self.held.append(connection)   # read from never, answered never

    def close(self):
        self.listener.shutdown(socket.SHUT_RDWR)
        self.listener.close()
        self.thread.join(timeout=5)
        for connection in self.held:
            connection.close()


class WindowWithAMuteServer(unittest.TestCase):
    """A sound server that accepts and never answers costs the output menu's listing and the
    close's drain their time, never the window's: it answers the window manager's ping at once.
    Each ping's bound (ms) holds under the sanitizers on a busy machine (the event loop's own
    latency is milliseconds); a window waiting in place for the server's time-out (1 s) or the
    close's drain (500 ms) misses it."""
    PING_BOUND_MS = 350

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="flumbarra-mute-")
        d = self.dir.name
        self.server = MuteServer(os.path.join(d, "mute"))
        self.env = live.audio_env(d, "type hw card NoSuchCard", os.path.join(d, "mute"))
        self.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(d, "no-bus")
        self.env["XDG_DATA_HOME"] = os.path.join(d, "data")
        self.processes = []
        self.x = e2e.PrivateX(self.env, self.processes)

    def tearDown(self):
        for process in reversed(self.processes):
            live.stop_process(process)
        self.server.close()
        self.dir.cleanup()

    def ping_ms(self, *args):
        return float(self.x.run(e2e.HELPER, *args).strip())

    def test_the_output_menu_lists_on_a_worker_and_the_close_drains_on_the_event_loop(self):
        session = e2e.WindowSession(self, self.x, self.processes, args=("--seed", "42"))
        window = session.main_window()
        app = session.process
        self.x.run("xmodmap", "-e", "keycode 248 = Cyrillic_ve Cyrillic_VE")   # the mnemonic, as above
        self.x.run("xdotool", "windowfocus", "--sync", str(window))
        e2e.note("mute server: the window's ping before the menu %.1f ms" % self.ping_ms("ping", str(window)))

        windows = len(self.x.visible_windows(app.pid))
        self.x.run("xdotool", "mousemove", "--window", str(window), "200", "260", "click", "3")
        e2e.wait_for(lambda: len(self.x.visible_windows(app.pid)) > windows, "the context menu", alive=app)
        time.sleep(0.2)
        self.x.run("xdotool", "key", "Cyrillic_ve")   # the output menu opens: its listing begins
        answered = self.ping_ms("ping", str(window))
        e2e.note("mute server: the window's ping as the output menu opens %.1f ms" % answered)
        self.assertLess(answered, self.PING_BOUND_MS, "the window froze while the outputs were listed")
        e2e.wait_for(lambda: len(self.x.visible_windows(app.pid)) > windows + 1, "the output menu", alive=app)
        self.x.screenshot(os.path.join(e2e.ARTIFACTS, "output-menu-mute-server.png"))
        self.x.run("xdotool", "key", "Escape")
        self.x.run("xdotool", "key", "Escape")
        e2e.wait_for(lambda: len(self.x.visible_windows(app.pid)) == windows, "the menus to close", alive=app)

        # The close: the window answers during the drain, and the program ends after it.
        began = time.monotonic()
        answered = self.ping_ms("close-ping", str(window))
        self.assertIsNone(app.poll(), "the program ended before its drain")
        try:
            status = app.wait(timeout=10)
        except subprocess.TimeoutExpired:
            raise AssertionError("the program did not end within 10 s of the close request")
        ended = time.monotonic() - began
        e2e.note("mute server: the window's ping right after the close request %.1f ms; the program ended "
                 "%.0f ms after the request" % (answered, ended * 1000))
        self.assertLess(answered, self.PING_BOUND_MS, "the window froze in the close's drain")
        self.assertGreaterEqual(ended, 0.5, "the sound was not left 500 ms to drain")
        self.assertEqual(status, 0)


if __name__ == "__main__":
    os.makedirs(e2e.ARTIFACTS, exist_ok=True)
    # Only this file's tests (the classes inherit the audio tests' own), or those named.
    loader = unittest.TestLoader()
    cases = (WindowMedia, WindowSurvivesTheServer, WindowWithAMuteServer)
    names = sys.argv[1:] or ["%s.%s" % (case.__name__, n) for case in cases for n in loader.getTestCaseNames(case)
                             if n in case.__dict__]
    suite = unittest.TestSuite(getattr(sys.modules[__name__], name.split(".")[0])(name.split(".")[1])
                               for name in names)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
