#!/usr/bin/env python3
"""The live path end to end: flumbarra-render --play on the real PortAudio output, heard through a
private PulseAudio server whose null sink is recorded, and --play with no audio device at all.

Every server and recorder is started here, talks only over a unix socket in a temporary folder,
and is stopped by its process id. Usage: live_play_test.py PATH/TO/flumbarra-render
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


def offline(seed, seconds):
    result = subprocess.run([RENDER, "--seed", str(seed), "--seconds", str(seconds), "--format", "raw", "-o", "-"],
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    assert result.returncode == 0, result.stderr
    return result.stdout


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


def no_device_env(d):
    """A client with no usable output: an ALSA card that does not exist and no sound server."""
    return audio_env(d, "type hw card NoSuchCard", os.path.join(d, "no-such-server"))


class PrivatePulse(unittest.TestCase):
    """Each test gets a fresh server with one null sink and a recorder on its monitor."""

    def setUp(self):
        for tool in ("pulseaudio", "parec", "pactl"):
            self.assertIsNotNone(shutil.which(tool), tool + " is missing: run scripts/deps.sh")
        self.dir = tempfile.TemporaryDirectory(prefix="flumbarra-pulse-")
        d = self.dir.name
        socket = os.path.join(d, "native")
        self.env = audio_env(d, "type pulse", socket)
        self.env.pop("DISPLAY", None)
        self.processes = []
        # As root the server warns and runs. norewinds=1: without it the recording loses the
        # first frames of every new stream.
        self.server = self.start([
            "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
            "--disable-shm=yes", "--log-target=stderr", "--log-level=error",
            "-L", "module-native-protocol-unix socket=%s auth-anonymous=1" % socket,
            "-L", "module-null-sink sink_name=%s format=s16le rate=%d channels=2 norewinds=1" % (SINK, RATE)],
            log="server.log")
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
        return subprocess.Popen([RENDER, "--play", *args], env=self.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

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
            self.assertEqual((status, out, err), (0, b"", b""), sig)
            self.assertLess(time.monotonic() - began, 1.0, sig)
        self.assertTrue(any(self.recording()), "nothing was heard")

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

    def test_losing_the_server_ends_the_play_with_one_message(self):
        player = self.play("--seed", "7")
        time.sleep(1.0)
        stop_process(self.server)
        status, out, err = self.finish(player, timeout=5)
        self.assertEqual(status, 1)
        lines = err.decode().splitlines()
        ours = [line for line in lines if line.startswith("flumbarra-render: ")]
        self.assertEqual(len(ours), 1, err)
        self.assertIn("audio output was lost", ours[0])
        self.assertLessEqual(len(lines), 4, err)   # PortAudio itself reports the failed poll in 3 lines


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
