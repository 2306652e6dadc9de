#!/usr/bin/env python3
"""Choosing the output and surviving its loss, end to end: flumbarra-render --list-devices and
--play --device against a private PulseAudio with two null sinks, each recorded; the server
killed and started again, and the sink's module unloaded, while the music plays: the captures
joined are the session record's render, not a frame skipped or repeated.

Usage: output_device_test.py PATH/TO/flumbarra-render
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import live_play_test as live  # noqa: E402  (takes the renderer's path from the command line)

RENDER = live.RENDER
FRAME, RATE = live.FRAME, live.RATE
SINKS = ("flumbarra_a", "flumbarra_b")


def assert_joined_exactly(test, captures, rendered):
    """The captures one after another, their silent frames left out (an underrun on a loaded
    machine inserts silence and skips nothing), are the render from its first frame on: at
    every join the music goes on with the very next frame. Only the last 256 frames may leave
    the render: the stop's 5 ms fade. Returns the frames of music in each capture."""
    music = live.without_silent_frames(rendered)
    parts = [live.without_silent_frames(capture) for capture in captures]
    joined = b"".join(parts)
    heard = live.longest_prefix(joined, 0, music)
    if heard < len(joined) - FRAME * 256:
        # Where it went wrong, for the message: the join just before, and where the next part
        # is found in the music.
        ends = [sum(len(p) for p in parts[:i + 1]) for i in range(len(parts))]
        join = next((i for i, end in enumerate(ends) if end > heard), len(parts) - 1)
        resumed = music.find(parts[join][:FRAME * 256]) if join > 0 else -1
        test.fail("the captures joined leave the render at music frame %d (capture %d of %d; it %s)"
                  % (heard // FRAME, join + 1, len(parts),
                     "starts at frame %d, %+d frames from where the one before ended" %
                     (resumed // FRAME, (resumed - ends[join - 1]) // FRAME) if resumed >= 0 else
                     "is not the piece"))
    return [len(p) // FRAME for p in parts]


def gap_is_placed_at(test, gap, rendered, heard_before):
    """The record's gap is where the output was lost: its `heard` frames of the render hold
    exactly the music heard before the loss."""
    test.assertEqual(len(live.without_silent_frames(rendered[:FRAME * gap["heard"]])) // FRAME, heard_before, gap)


class TwoSinks(unittest.TestCase):
    """A private server with two null sinks (the first is the default), each with a recorder."""

    def setUp(self):
        for tool in ("pulseaudio", "parec", "pactl"):
            self.assertIsNotNone(shutil.which(tool), tool + " is missing: run scripts/deps.sh")
        self.dir = tempfile.TemporaryDirectory(prefix="flumbarra-sinks-")
        self.socket = os.path.join(self.dir.name, "native")
        self.env = live.audio_env(self.dir.name, "type pulse", self.socket)
        self.env.pop("DISPLAY", None)
        self.processes = []
        self.captures = {sink: [] for sink in SINKS}   # one file per recorder run
        self.start_server()

    def tearDown(self):
        for process in reversed(self.processes):
            live.stop_process(process)
        self.dir.cleanup()

    def spawn(self, args, stdout=None, stderr_name="log", env=None):
        with open(stdout or os.devnull, "wb") as out, open(os.path.join(self.dir.name, stderr_name), "ab") as err:
            process = subprocess.Popen(args, env=env or self.env, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        self.processes.append(process)
        return process

    def tools_env(self):
        """pactl and the recorders reach the server on a socket of their own (see start_server)."""
        return dict(self.env, PULSE_SERVER="unix:" + os.path.join(self.dir.name, "tools"))

    def pactl(self, *args):
        return subprocess.run(["pactl", *args], env=self.tools_env(), stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=10)

    def wait_for(self, condition, what, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = condition()
            if value:
                return value
            time.sleep(0.02)
        self.fail("timed out waiting for " + what)

    def start_server(self):
        # The server answers the tools first; the program's socket opens once the recorders
        # listen, so that a program reconnecting at once is heard from its first frame.
        args = live.pulse_server_args(os.path.join(self.dir.name, "tools"), SINKS)
        # A recorder whose source goes is moved by the server to the default source: a silent
        # one, so that each recording holds only what its own sink played.
        args += ["-L", "module-null-source source_name=flumbarra_quiet"]
        self.server = self.spawn(args, stderr_name="server.log")
        self.wait_for(lambda: self.pactl("info").returncode == 0, "the sound server to answer")
        self.pactl("set-default-sink", SINKS[0])
        self.pactl("set-default-source", "flumbarra_quiet")
        self.recorders = {sink: self.record(sink) for sink in SINKS}
        self.wait_for(lambda: len(self.pactl("list", "short", "source-outputs").stdout.splitlines()) == len(SINKS),
                      "the recorders to connect")
        self.assertEqual(self.pactl("load-module", "module-native-protocol-unix", "socket=" + self.socket,
                                    "auth-anonymous=1").returncode, 0)

    def record(self, sink):
        path = os.path.join(self.dir.name, "%s-%d.raw" % (sink, len(self.captures[sink])))
        self.captures[sink].append(path)
        return self.spawn(["parec", "--raw", "--format=s16le", "--rate=%d" % RATE, "--channels=2",
                           "-d", sink + ".monitor", "--latency-msec=20"], stdout=path, env=self.tools_env())

    def captured(self, sink):
        """Everything recorded from sink so far, one bytes object per recorder run."""
        time.sleep(0.3)   # the sink's last frames reach the monitor
        for process in self.recorders.values():
            live.stop_process(process)
        result = []
        for path in self.captures[sink]:
            with open(path, "rb") as f:
                result.append(f.read())
        return result

    def play(self, *args):
        player = subprocess.Popen([RENDER, "--play", *args], env=self.env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.processes.append(player)   # a failing test leaves no player behind
        return player

    def finish(self, player, timeout=30):
        try:
            out, err = player.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            live.stop_process(player)
            self.fail("flumbarra-render --play did not end in time")
        return player.returncode, out.decode(), err.decode()

    def heard_bytes(self, sink, run=-1):
        """Bytes from the first sound to the last in the sink's recording so far."""
        with open(self.captures[sink][run], "rb") as f:
            data = f.read().rstrip(b"\0")
        return len(data.lstrip(b"\0"))

    def test_list_devices_shows_both_sinks_and_marks_the_default(self):
        result = subprocess.run([RENDER, "--list-devices"], env=self.env, stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, timeout=20)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        lines = result.stdout.splitlines()
        self.assertTrue(lines[0].startswith("* flumbarra_a\tPulseAudio\t"), lines[0])
        self.assertTrue(lines[1].startswith("  flumbarra_b\tPulseAudio\t"), lines[1])
        # Then PortAudio's devices (here ALSA's "default", which leads to the server), unmarked.
        self.assertIn("  default\tALSA\tdefault", lines[2:])
        self.assertFalse([line for line in lines[2:] if line.startswith("*")])

    def test_a_portaudio_device_by_name(self):
        reference = live.offline(7, 2)
        status, out, err = self.finish(self.play("--seed", "7", "--seconds", "2", "--device", "default"))
        self.assertEqual((status, out, err), (0, "", ""))
        heard = self.captured(SINKS[0])[0]   # ALSA's default is the server's default sink here
        self.assertEqual(live.without_silent_frames(heard), live.without_silent_frames(reference))

    def test_device_plays_on_the_chosen_sink_only_bit_for_bit(self):
        reference = live.offline(42, 3)
        status, out, err = self.finish(self.play("--seed", "42", "--seconds", "3", "--device", "_b"))
        self.assertEqual((status, out, err), (0, "", ""))
        other, chosen = self.captured(SINKS[0])[0], self.captured(SINKS[1])[0]
        self.assertFalse(any(other), "sound on the other sink")
        # An underrun on a loaded machine inserts silence, which is no fault here.
        self.assertEqual(live.without_silent_frames(chosen), live.without_silent_frames(reference))

    def test_a_device_that_is_not_there_or_not_unique_is_a_clear_error(self):
        # What was typed is quoted with its control characters escaped, as other errors do.
        for request, words in (("nothing_like_it", "no output device matches"),
                               ("flumbarra", "more than one output device matches"),
                               ("odd\x1b[31m\nname\x7f", "no output device matches 'odd\\x1B[31m\\nname\\x7F'")):
            began = time.monotonic()
            status, out, err = self.finish(self.play("--seed", "1", "--device", request))
            self.assertLess(time.monotonic() - began, 2.0)
            self.assertEqual((status, out), (2, ""), request)
            lines = err.splitlines()
            self.assertEqual(len(lines), 1, err)
            self.assertIn(words, lines[0])
            self.assertIn("flumbarra_a, flumbarra_b", lines[0])

    def join(self, before, after, reference):
        """Where `before` stops following the reference and where `after` takes it up, in
        frames of music: silent frames (an underrun on a loaded machine) are left out of all
        three, so only the music's own order counts."""
        before, after, music = (live.without_silent_frames(data) for data in (before, after, reference))
        start = music.find(before[:FRAME * 256])
        self.assertGreaterEqual(start, 0, "what came before the break is not the piece")
        self.assertEqual(live.longest_prefix(before, 0, music[start:]), len(before),
                         "the piece before the break is not exact")
        first = (start + len(before)) // FRAME
        resumed = music.find(after[:FRAME * 256])
        self.assertGreaterEqual(resumed, 0, "what came after the break is not the piece")
        # The stop at the end fades its last 5 ms out.
        self.assertGreaterEqual(live.longest_prefix(after, 0, music[resumed:]), len(after) - FRAME * 256,
                                "the piece after the break is not exact")
        return first, resumed // FRAME

    def record_of(self, path):
        with open(path) as f:
            return json.load(f)

    def test_the_play_survives_the_server_killed_and_started_again(self):
        record = os.path.join(self.dir.name, "played.json")
        player = self.play("--seed", "42", "--record-session", record)
        self.wait_for(lambda: self.heard_bytes(SINKS[0]) > FRAME * RATE, "a second of music")
        live.stop_process(self.server)
        time.sleep(0.5)
        self.assertIsNone(player.poll(), "the play ended with the server")
        restarted = time.monotonic()
        self.start_server()
        back = self.wait_for(lambda: self.heard_bytes(SINKS[0]) > 0 and time.monotonic(), "the music to come back",
                             timeout=10) - restarted
        self.assertLess(back, 3.0)
        time.sleep(0.5)
        live.stop_process(player)
        status, out, err = self.finish(player)
        self.assertEqual(status, -signal.SIGTERM, err)   # cleaned up, then ended by the signal
        lines = err.splitlines()
        self.assertEqual(len(lines), 2, err)   # one line when it went, one when it came back
        self.assertIn("went away", lines[0])
        self.assertIn("playing again on flumbarra_a", lines[1])
        # The record's render, its one gap skipping nothing, is what the two captures hold.
        rendered = live.session_render(record)
        self.assertEqual(rendered[:FRAME * RATE], live.offline(42, 1))
        heard = assert_joined_exactly(self, self.captured(SINKS[0]), rendered)
        gaps = self.record_of(record)["gaps"]
        self.assertEqual(len(gaps), 1, gaps)
        self.assertEqual(gaps[0]["skipped"], 0)
        self.assertTrue(0.5 <= gaps[0]["seconds"] <= 0.5 + back + 1.0, gaps)
        gap_is_placed_at(self, gaps[0], rendered, heard[0])
        print("server restart: back %.0f ms after the new server started; %d frames heard before, joined exactly; "
              "the record's gap: %s" % (back * 1000, heard[0], gaps[0]), flush=True)

    def unload_and_load_again(self, chosen, player):
        """With the music a second into `chosen`: its module unloaded until the music has
        played a second on the default, then loaded again (a new recorder on it) until the
        music has played half a second there. Returns the captures in the order heard."""
        self.wait_for(lambda: player.poll() is None and self.heard_bytes(chosen) > FRAME * RATE, "a second of music")
        module = next(line.split()[0] for line in self.pactl("list", "short", "modules").stdout.splitlines()
                      if "sink_name=" + chosen in line)
        self.assertEqual(self.pactl("unload-module", module).returncode, 0)
        self.wait_for(lambda: self.heard_bytes(SINKS[0]) > FRAME * RATE, "the music on the default", timeout=3)
        self.assertEqual(self.pactl("load-module", "module-null-sink", "sink_name=" + chosen, "format=s16le",
                                    "rate=%d" % RATE, "channels=2", "norewinds=1").returncode, 0)
        recording = len(self.pactl("list", "short", "source-outputs").stdout.splitlines())
        self.recorders[chosen] = self.record(chosen)
        self.wait_for(lambda: len(self.pactl("list", "short", "source-outputs").stdout.splitlines()) > recording,
                      "the new recorder to connect", timeout=3)
        self.wait_for(lambda: self.heard_bytes(chosen) > FRAME * RATE // 2, "the music back on its sink", timeout=5)

    def sink_captures(self, chosen):
        gone, back = self.captured(chosen)
        # The sound goes back a second after the sink returns: its recorder was there first.
        self.assertFalse(any(back[:FRAME * RATE // 10]), "the recorder of the returned sink came after the music")
        return [gone, self.captured(SINKS[0])[0], back]

    def check_unload_record(self, path, captures):
        """Gone, then on the default, then back on its own sink: one stream, exact at both
        joins, the render of the record; the loss is a gap that skipped nothing, the way back (a
        change of sink that joined exactly) none. Returns a line of figures."""
        rendered = live.session_render(path)
        self.assertEqual(rendered[:FRAME * RATE], live.offline(42, 1))
        heard = assert_joined_exactly(self, captures, rendered)
        gaps = self.record_of(path)["gaps"]
        self.assertEqual(len(gaps), 1, gaps)
        self.assertEqual(gaps[0]["skipped"], 0)
        gap_is_placed_at(self, gaps[0], rendered, heard[0])
        return ("%d frames heard on it, %d on the default, then on it again; joined exactly; the record's gap: %s"
                % (heard[0], heard[1], gaps[0]))

    def lose_the_output(self, how):
        """Plays on the default sink; once a second of music is heard, the server is killed
        (SIGKILL: nothing said to the program) or the sink's module unloaded. Returns the
        player."""
        player = self.play("--seed", "42")
        self.wait_for(lambda: player.poll() is None and self.heard_bytes(SINKS[0]) > FRAME * RATE,
                      "a second of music")
        if how == "server killed":
            os.kill(self.server.pid, signal.SIGKILL)
            self.server.wait(timeout=5)
        else:
            module = next(line.split()[0] for line in self.pactl("list", "short", "modules").stdout.splitlines()
                          if "sink_name=" + SINKS[0] in line)
            self.assertEqual(self.pactl("unload-module", module).returncode, 0)
        return player

    def test_a_stop_right_after_the_output_is_lost_ends_by_its_signal_within_a_second(self):
        # The stream and the context fail at once; the keeper drops them 100 ms later at the
        # earliest: a stop in between found operations libpulse would not start.
        times = []
        for how in ("server killed", "sink unloaded"):
            for delay in (0.0, 0.02, 0.05, 0.1, 0.3):
                with self.subTest(how=how, delay=delay):
                    if self.server.poll() is not None:
                        self.start_server()
                    player = self.lose_the_output(how)
                    time.sleep(delay)
                    self.assertIsNone(player.poll(), "the play ended with the output")
                    os.kill(player.pid, signal.SIGINT)
                    began = time.monotonic()
                    status, out, err = self.finish(player, timeout=10)
                    took = time.monotonic() - began
                    times.append(took)
                    self.assertEqual(status, -signal.SIGINT, err)   # never an abort (SIGABRT)
                    self.assertNotIn("Assertion", err)
                    self.assertLess(took, 1.0, err)
                    if how == "sink unloaded":   # the sink back for the next case
                        self.assertEqual(self.pactl("load-module", "module-null-sink", "sink_name=" + SINKS[0],
                                                    "format=s16le", "rate=%d" % RATE, "channels=2",
                                                    "norewinds=1").returncode, 0)
                        self.pactl("set-default-sink", SINKS[0])
                        self.recorders[SINKS[0]] = self.record(SINKS[0])
        # The server dies while the stop lets it play out what it holds (300 ms at most).
        for delay in (0.0, 0.05, 0.15):
            with self.subTest(how="server killed during the stop", delay=delay):
                if self.server.poll() is not None:
                    self.start_server()
                player = self.play("--seed", "42")
                self.wait_for(lambda: player.poll() is None and self.heard_bytes(SINKS[0]) > FRAME * RATE,
                              "a second of music")
                os.kill(player.pid, signal.SIGINT)
                began = time.monotonic()
                time.sleep(delay)
                os.kill(self.server.pid, signal.SIGKILL)
                self.server.wait(timeout=5)
                status, out, err = self.finish(player, timeout=10)
                took = time.monotonic() - began
                times.append(took)
                self.assertEqual(status, -signal.SIGINT, err)
                self.assertLess(took, 1.0, err)
        print("stop after the output was lost: max %.0f ms over %d runs" % (max(times) * 1000, len(times)),
              flush=True)

    def test_an_unloaded_sink_sends_the_music_to_the_default_and_back_when_it_returns(self):
        record = os.path.join(self.dir.name, "played.json")
        player = self.play("--seed", "42", "--device", SINKS[1], "--record-session", record)
        self.unload_and_load_again(SINKS[1], player)
        live.stop_process(player)
        status, out, err = self.finish(player)
        self.assertEqual(status, -signal.SIGTERM)
        self.assertEqual(len(err.splitlines()), 2, err)   # gone, and playing again on the default
        print("sink unloaded and loaded again: " + self.check_unload_record(record, self.sink_captures(SINKS[1])),
              flush=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
