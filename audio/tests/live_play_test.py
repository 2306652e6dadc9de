#!/usr/bin/env python3
"""The live path end to end: flumbarra-render --play on the real PortAudio output, heard through a
private PulseAudio server whose null sink is recorded, and --play with no audio device at all;
stops on a sink that rewinds, as PulseAudio's sinks do by default.

Every server and recorder is started here, talks only over a unix socket in a temporary folder,
and is stopped by its process id. Usage: live_play_test.py PATH/TO/flumbarra-render
"""
import array
import json
import os
import shutil
import statistics
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

RENDER = sys.argv.pop(1)
FRAME = 4                      # bytes: two 16-bit samples
RATE = 44100
SINK = "flumbarra_capture"


def stop_process(process, timeout=5):
    """Ends one process we started, by its id: SIGTERM, then SIGKILL if it does not go."""
    if process.poll() is None:
        os.kill(process.pid, signal.SIGTERM)
        try:
            process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.kill(process.pid, signal.SIGKILL)
            process.wait(timeout=timeout)


def offline(seed, seconds, *options):
    result = subprocess.run([RENDER, "--seed", str(seed), "--seconds", str(seconds), *options, "--format", "raw",
                             "-o", "-"], stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    assert result.returncode == 0, result.stderr
    return result.stdout


def without_silent_frames(data):
    """The frames of data that are not both zero: an underrun's silence taken out."""
    return b"".join(data[i:i + FRAME] for i in range(0, len(data) - FRAME + 1, FRAME)
                    if data[i:i + FRAME] != bytes(FRAME))


def ramped(samples, first, zero, full):
    """The program's gain ramp (gain (f - zero) / (full - zero) clamped to [0, 1], the product
    truncated toward zero) on the 16-bit stereo bytes `samples` whose first frame is `first`."""
    values = array.array("h", samples)
    for i in range(len(values)):
        frame = first + i // 2
        gain = min(max((frame - zero) / (full - zero), 0.0), 1.0)
        values[i] = int(values[i] * gain)
    return values.tobytes()
def session_render(record, *args):
    """flumbarra-render --session of a record, as raw samples."""
    result = subprocess.run([RENDER, "--session", record, *args, "--format", "raw", "-o", "-"],
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    assert result.returncode == 0, result.stderr
    return result.stdout


def longest_prefix(capture, start, reference):
    """Bytes of reference that capture repeats from start on, in whole frames."""
    n = 0
    limit = min(len(reference), len(capture) - start)
    step = 4096
    while n < limit:   # compare in blocks, then byte by byte inside the first differing block
        m = min(step, limit - n)
        if capture[start + n:start + n + m] == reference[n:n + m]:
            n += m
            continue
        while n < limit and capture[start + n] == reference[n]:
            n += 1
        break
    return n - n % FRAME


def audio_env(d, default_pcm, server_socket):
    """The environment of a client confined to folder d: ALSA's default PCM is `default_pcm`
    (an asound.conf body), PulseAudio is reached only at `server_socket` and never autospawned."""
    asound = os.path.join(d, "asound.conf")
    with open(asound, "w") as f:
        f.write("pcm.!default { %s }\n" % default_pcm)
    client_conf = os.path.join(d, "client.conf")
    with open(client_conf, "w") as f:
        f.write("autospawn = no\n")
    return dict(os.environ, HOME=d, XDG_RUNTIME_DIR=d, XDG_CONFIG_HOME=d, ALSA_CONFIG_PATH=asound,
                PULSE_SERVER="unix:" + server_socket, PULSE_CLIENTCONFIG=client_conf)


def pulse_server_args(socket, sinks, rewinds=False):
    """A private PulseAudio reached only at `socket`, with a null sink of the program's format
    for each name in `sinks`. norewinds=1: without it the recording loses the first frames of
    every new stream."""
    args = ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes",
            "--log-target=stderr", "--log-level=error",
            "-L", "module-native-protocol-unix socket=%s auth-anonymous=1" % socket]
    for sink in sinks:
        args += ["-L", "module-null-sink sink_name=%s format=s16le rate=%d channels=2%s"
                 % (sink, RATE, "" if rewinds else " norewinds=1")]
    return args


def no_device_env(d):
    """A client with no usable output: an ALSA card that does not exist and no sound server."""
    return audio_env(d, "type hw card NoSuchCard", os.path.join(d, "no-such-server"))


class PulseServer(unittest.TestCase):
    """Each test gets a fresh server with one null sink and a recorder on its monitor.

    REWINDS: the sink rewinds, as sinks do by default; a new stream's second write then waits
    1.4 s or more. Without it (norewinds=1) the recording keeps the first frames of every new
    stream, which the bit-for-bit comparisons need."""
    REWINDS = False

    def setUp(self):
        for tool in ("pulseaudio", "parec", "pactl"):
            self.assertIsNotNone(shutil.which(tool), tool + " is missing: run scripts/deps.sh")
        self.dir = tempfile.TemporaryDirectory(prefix="flumbarra-pulse-")
        d = self.dir.name
        socket = os.path.join(d, "native")
        self.env = audio_env(d, "type pulse", socket)
        self.env.pop("DISPLAY", None)
        self.processes = []
        # As root the server warns and runs.
        self.server = self.start(pulse_server_args(socket, [SINK], rewinds=self.REWINDS), log="server.log")
        self.wait_for(lambda: self.pactl("info").returncode == 0, "the sound server to answer")
        self.capture_path = os.path.join(d, "capture.raw")
        self.recorder = self.start(["parec", "--raw", "--format=s16le", "--rate=%d" % RATE, "--channels=2",
                                    "-d", SINK + ".monitor", "--latency-msec=20"],
                                   stdout=self.capture_path, log="parec.log")
        self.wait_for(lambda: self.pactl("list", "short", "source-outputs").stdout.strip() != b"",
                      "the recorder to connect")

    def tearDown(self):
        for process in reversed(self.processes):
            stop_process(process)
        self.dir.cleanup()

    def start(self, args, stdout=None, log=None):
        """Starts a helper with its stdout into the file `stdout` and its stderr into `log`."""
        with open(stdout or os.devnull, "wb") as out, open(os.path.join(self.dir.name, log), "wb") as err:
            process = subprocess.Popen(args, env=self.env, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        self.processes.append(process)
        return process

    def pactl(self, *args):
        return subprocess.run(["pactl", *args], env=self.env, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=10)

    def wait_for(self, condition, what, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.server.poll() is not None:
                with open(os.path.join(self.dir.name, "server.log"), "rb") as f:
                    self.fail("the sound server ended: " + f.read().decode(errors="replace"))
            if condition():
                return
            time.sleep(0.05)
        self.fail("timed out waiting for " + what)

    def play(self, *args):
        player = subprocess.Popen([RENDER, "--play", *args], env=self.env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.processes.append(player)   # a failing test leaves no player behind
        return player

    def finish(self, player, timeout):
        try:
            out, err = player.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            stop_process(player)
            self.fail("flumbarra-render --play did not end in time")
        return player.returncode, out, err

    def recording(self):
        time.sleep(0.3)   # the sink's last frames reach the monitor
        stop_process(self.recorder)
        with open(self.capture_path, "rb") as f:
            return f.read()



class PrivatePulse(PulseServer):
    def test_play_is_the_offline_render_bit_for_bit_without_gaps(self):
        reference = offline(42, 5)
        player = self.play("--seed", "42", "--seconds", "5")
        status, out, err = self.finish(player, timeout=30)
        self.assertEqual((status, out, err), (0, b"", b""))
        capture = self.recording()
        start = capture.find(reference[:FRAME * 1024])
        self.assertGreaterEqual(start, 0, "the music's first buffer was not heard")
        heard = longest_prefix(capture, start, reference)
        self.assertEqual(heard, len(reference),
                         "heard %.3f s of %.3f s in one run" % (heard / FRAME / RATE, len(reference) / FRAME / RATE))

    def test_sleep_timer_fades_out_then_ends_with_status_0(self):
        # The timer's end at 3 s: the fade over the last 30 s starts before the music does.
        end = 3 * RATE
        reference = offline(7, 10, "--sleep-test-seconds", "3")
        self.assertEqual(reference, ramped(offline(7, 3), 0, end, end - 30 * RATE))
        record = os.path.join(self.dir.name, "slept.json")
        player = self.play("--seed", "7", "--sleep-test-seconds", "3", "--record-session", record)
        status, out, err = self.finish(player, timeout=30)
        self.assertEqual((status, out, err), (0, b"", b""))
        # What was heard, an underrun's silence left out (a loaded machine), is the faded render.
        self.assertEqual(without_silent_frames(self.recording()), without_silent_frames(reference))
        # The record keeps the fade, so that its render is what was heard.
        with open(record) as f:
            doc = json.load(f)
        self.assertEqual(doc["fades"], [{"from": 0, "until": end, "full": end - 30 * RATE, "silent": end}])
        self.assertEqual(session_render(record), reference)
    def test_record_session_keeps_what_was_played_and_renders_to_it(self):
        record = os.path.join(self.dir.name, "played.json")
        player = self.play("--seed", "42", "--seconds", "3", "--restart", "40:1,2,3,2", "--record-session", record)
        status, out, err = self.finish(player, timeout=30)
        self.assertEqual((status, out, err), (0, b"", b""))
        with open(record) as f:
            doc = json.load(f)
        self.assertEqual(list(doc)[0], "version")
        self.assertEqual((doc["seed_text"], doc["seed"], doc["frames"]), ("42", 42, 3 * RATE))
        self.assertEqual(doc["restarts"], [{"tick": 40, "harmonics": [1, 2, 3], "chorus": 2}])
        rendered = session_render(record)
        self.assertEqual(len(rendered), 3 * RATE * FRAME)
        capture = self.recording()
        start = capture.find(rendered[:FRAME * 1024])
        self.assertGreaterEqual(start, 0, "the music's first buffer was not heard")
        self.assertEqual(longest_prefix(capture, start, rendered), len(rendered))

    def test_stop_signals_end_an_endless_play_cleanly(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            player = self.play("--seed", "7")
            time.sleep(1.0)
            self.assertIsNone(player.poll(), "the endless play ended by itself")
            os.kill(player.pid, sig)
            began = time.monotonic()
            status, out, err = self.finish(player, timeout=5)
            # Ended by the signal: a shell sees 128 + N.
            self.assertEqual((status, out, err), (-sig, b"", b""), sig)
            self.assertLess(time.monotonic() - began, 1.0, sig)
        self.assertTrue(any(self.recording()), "nothing was heard")

    def test_a_live_stop_fades_out(self):
        # The music is cut mid-buffer by SIGINT: the last sound before the silence falls away
        # over a few milliseconds instead of jumping to zero from full level.
        player = self.play("--seed", "42")
        time.sleep(2.0)
        os.kill(player.pid, signal.SIGINT)
        self.finish(player, timeout=5)
        capture = self.recording()
        samples = memoryview(capture.rstrip(b"\0")[:len(capture.rstrip(b"\0")) // FRAME * FRAME]).cast("h")
        self.assertGreater(len(samples), RATE, "nothing was heard")
        loudest = max(abs(v) for v in samples[-2 * RATE // 10:])                 # the last 0.1 s
        last = max(abs(v) for v in samples[-2 * 4:])                              # the last 4 frames
        self.assertGreater(loudest, 1000, "the music was too quiet to tell")
        self.assertLess(last, loudest / 10, "the sound stopped from %d, loudest %d" % (last, loudest))

    def test_an_underrun_is_recovered_and_no_frame_is_lost(self):
        # The player is frozen for 0.4 s: the device runs dry, then the stream goes on where
        # it stopped, with silence in between.
        reference = offline(42, 3)
        player = self.play("--seed", "42", "--seconds", "3")
        time.sleep(1.2)
        os.kill(player.pid, signal.SIGSTOP)
        time.sleep(0.4)
        os.kill(player.pid, signal.SIGCONT)
        status, out, err = self.finish(player, timeout=30)
        self.assertEqual((status, out, err), (0, b"", b""))
        capture = self.recording()
        start = capture.find(reference[:FRAME * 1024])
        self.assertGreaterEqual(start, 0)
        first = longest_prefix(capture, start, reference)
        self.assertLess(first, len(reference), "no underrun happened; the freeze was too short")
        # Where the first run ends is ambiguous by the few zero samples the music may hold there.
        for cut in range(first, max(first - FRAME * 64, 0), -FRAME):
            resume = capture.find(reference[cut:], start + cut)
            if resume >= 0 and capture[start + cut:resume].count(0) == resume - start - cut:
                break
        else:
            self.fail("the music did not go on where it stopped after %.3f s" % (first / FRAME / RATE))


class StopOnARewindingSink(PulseServer):
    """The stops that once hung for good: a sink that rewinds stalls a new stream for over a
    second, and a stop in that time must still end the program within one second."""
    REWINDS = True

    def stop_after(self, delay, signals, gap=0.0):
        """Plays, sends `signals` (`gap` s apart) `delay` s after the start; seconds from the
        first signal to the end, and the exit status."""
        player = self.play("--seed", "42")
        time.sleep(delay)
        self.assertIsNone(player.poll(), "the endless play ended by itself")
        began = time.monotonic()
        for i, sig in enumerate(signals):
            if i:
                time.sleep(gap)
            if player.poll() is None:
                os.kill(player.pid, sig)
        status, out, err = self.finish(player, timeout=10)
        self.assertEqual((out, err), (b"", b""))
        return time.monotonic() - began, status

    def test_a_stop_signal_ends_the_play_within_a_second(self):
        cases = [(0.5, signal.SIGINT), (1.0, signal.SIGINT), (1.5, signal.SIGINT), (3.0, signal.SIGINT),
                 (1.0, signal.SIGTERM)]
        times = []
        for delay, sig in cases:
            with self.subTest(delay=delay, signal=sig.name):
                elapsed, status = self.stop_after(delay, [sig])
                times.append(elapsed)
                self.assertEqual(status, -sig)   # ended by the signal: 128 + N to a shell
                self.assertLess(elapsed, 1.0)
        print("\nsignal to exit on a rewinding sink: median %.0f ms, max %.0f ms over %d runs"
              % (statistics.median(times) * 1000, max(times) * 1000, len(times)), file=sys.stderr)

    def test_a_second_sigint_ends_the_play_at_once(self):
        elapsed, status = self.stop_after(1.0, [signal.SIGINT, signal.SIGINT], gap=0.002)
        self.assertEqual(status, -signal.SIGINT)
        self.assertLess(elapsed, 1.0)


class MuteServer(unittest.TestCase):
    """A sound server that takes every connection and never says a word: the listing and the
    play give up on it within their limits, and a stop signal ends the play at each stage."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="flumbarra-mute-")
        path = os.path.join(self.dir.name, "mute")
        self.listener = socket.socket(socket.AF_UNIX)
        self.listener.bind(path)
        self.listener.listen(16)
        self.listener.settimeout(0.05)   # how long tearDown may wait for the accepting thread
        self.listening = True
        self.accepted = []
        self.accepting = threading.Thread(target=self.accept, daemon=True)
        self.accepting.start()
        self.env = audio_env(self.dir.name, "type pulse", path)
        self.env.pop("DISPLAY", None)

    def accept(self):
        while self.listening:
            try:
                connection, _ = self.listener.accept()
            except socket.timeout:
                continue
            self.accepted.append(connection)

    def tearDown(self):
        self.listening = False
        self.accepting.join(timeout=5)
        self.assertFalse(self.accepting.is_alive(), "waited 5 s for the mute server's thread to end")
        self.listener.close()
        self.forget_connections()
        self.dir.cleanup()

    def forget_connections(self):
        while self.accepted:
            self.accepted.pop().close()

    def run_render(self, *args, stop=None, connections=0):
        """Runs flumbarra-render; with `stop`, sends that signal once the server has taken
        `connections` connections. Returns the status, stderr's lines and the seconds from the
        start (or from the signal) to the end."""
        process = subprocess.Popen([RENDER, *args], env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        began = time.monotonic()
        try:
            if stop:
                deadline = began + 10
                while len(self.accepted) < connections and process.poll() is None and time.monotonic() < deadline:
                    time.sleep(0.005)
                self.assertGreaterEqual(len(self.accepted), connections,
                                        "waited 10 s for connection %d to the server" % connections)
                os.kill(process.pid, stop)
                began = time.monotonic()
            out, err = process.communicate(timeout=30)
        finally:
            stop_process(process)
        return process.returncode, err.decode(errors="replace").splitlines(), time.monotonic() - began

    def test_listing_and_play_give_up_on_it_with_one_line(self):
        # Connecting is given a second; the play connects twice (to choose the output, to open it).
        for args, limit, words in ((["--list-devices"], 2.0, "no audio output found: the sound server does not answer"),
                                   (["--play", "--seed", "1"], 3.0, "no audio output device: the sound server does "
                                                                    "not answer")):
            with self.subTest(args=args[0]):
                status, lines, took = self.run_render(*args)
                self.assertEqual(status, 1)
                self.assertEqual(len(lines), 1, lines)
                self.assertIn(words, lines[0])
                self.assertLess(took, limit)

    def test_a_stop_signal_ends_the_play_at_every_stage(self):
        # Connection 1 chooses the output, connection 2 opens it. A named output is looked for
        # among the server's and then PortAudio's, whose probe must not reach the server.
        play = ["--play", "--seed", "1"]
        for args, connections, stage in ((play, 1, "choosing the output"), (play, 2, "opening the output"),
                                         (play + ["--device", "X"], 1, "looking for a named output")):
            for sig in (signal.SIGINT, signal.SIGTERM):
                with self.subTest(stage=stage, signal=sig.name):
                    self.forget_connections()
                    status, lines, took = self.run_render(*args, stop=sig, connections=connections)
                    self.assertEqual((status, lines), (-sig, []))
                    self.assertLess(took, 0.5)


class NoDevice(unittest.TestCase):
    def test_play_without_a_device_says_so_and_fails_fast(self):
        with tempfile.TemporaryDirectory(prefix="flumbarra-nodev-") as d:
            env = no_device_env(d)
            began = time.monotonic()
            result = subprocess.run([RENDER, "--play", "--seed", "42"], env=env, stdin=subprocess.DEVNULL,
                                    capture_output=True, timeout=10)
            elapsed = time.monotonic() - began
        self.assertNotEqual(result.returncode, 0)
        self.assertLess(elapsed, 1.0)
        self.assertEqual(result.stdout, b"")
        lines = result.stderr.decode().splitlines()
        self.assertEqual(len(lines), 1, result.stderr)   # nothing from ALSA or JACK
        self.assertTrue(lines[0].startswith("flumbarra-render: no audio output device: "), lines[0])
        self.assertIn("check that a sound server or ALSA device is available", lines[0])


if __name__ == "__main__":
    unittest.main(verbosity=2)
