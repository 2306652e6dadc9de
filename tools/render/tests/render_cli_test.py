#!/usr/bin/env python3
"""End-to-end checks of flumbarra-render: reference hashes, files, errors, interruption."""
import hashlib
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import wave

RENDER = sys.argv.pop(1)


def run(*args, timeout=300):
    return subprocess.run([RENDER, *args], stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)


def raw(*args):
    result = run(*args, "--format", "raw", "-o", "-")
    assert result.returncode == 0, result.stderr
    return result.stdout


class ReferenceHashes(unittest.TestCase):
    # Figures from an independent implementation of the same arithmetic. The long case catches
    # faults (a rounding too many or too few) that only show after many ticks.
    def test_seed_7_one_minute(self):
        self.assertEqual(hashlib.sha256(raw("--seed", "7", "--frames", "2646000")).hexdigest(),
                         "26b2fed93fa59b2a4bbd1a24bb5f4f8767bfdbf6e607781c0771c2532a091935")

    def test_seed_42_largest_settings(self):
        out = raw("--seed", "42", "--harmonics", "11,11,11", "--chorus", "4", "--frames", "441000")
        self.assertEqual(hashlib.sha256(out).hexdigest(),
                         "08802ab9b9f2023ab33e6d17ca72659cc06c862f65af443b2eaeabb91bb60cf4")


class Output(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.dir.cleanup()

    def test_seed_spellings_give_the_same_music(self):
        reference = raw("--seed", "42", "--frames", "5000")
        for spelling in (["--seed", "$2A"], ["--seed", "+42"], ["--seed", "0x2A"], ["--seed=42"]):
            self.assertEqual(raw(*spelling, "--frames", "5000"), reference, spelling)
        self.assertEqual(raw("--seed=-1", "--frames", "3000"), raw("--seed", "$FFFFFFFF", "--frames", "3000"))

    def test_wav_file_holds_the_raw_samples_and_nothing_is_left_beside_it(self):
        path = os.path.join(self.dir.name, "piece.wav")
        result = run("--seed", "3", "--frames", "30000", "-o", path)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, b"")   # no progress line when stderr is not a terminal
        with wave.open(path) as w:
            self.assertEqual((w.getframerate(), w.getnchannels(), w.getsampwidth()), (44100, 2, 2))
            self.assertEqual(w.readframes(30000), raw("--seed", "3", "--frames", "30000"))
        self.assertEqual(os.listdir(self.dir.name), ["piece.wav"])

    def test_bad_input_exits_2_with_one_line_and_no_file(self):
        target = os.path.join(self.dir.name, "x.wav")
        cases = [
            ["--seed", "abc", "--frames", "10", "-o", target],
            ["--seed", "1", "--chorus", "9", "--frames", "10", "-o", target],
            ["--seed", "1", "--restart", "12", "--frames", "10", "-o", target],
            ["--seed", "1", "--frames", "10", "-o", os.path.join(self.dir.name, "missing", "x.wav")],
            ["--seed", "1", "--frames", "10", "-o", self.dir.name],
            ["--seed", "1", "--sleep", "0", "-o", target],
            ["--seed", "1", "--sleep", "1.5", "-o", target],
            ["--seed", "1", "--sleep", "10001", "-o", target],
            ["--seed", "1", "--sleep", "1", "--sleep-test-seconds", "2", "-o", target],
            ["--seed", "1", "--sleep-test-seconds", "0", "-o", target],
        ]
        for args in cases:
            result = run(*args)
            self.assertEqual(result.returncode, 2, args)
            self.assertEqual(result.stdout, b"")
            lines = result.stderr.decode().splitlines()
            self.assertEqual(len(lines), 1, result.stderr)
            self.assertTrue(lines[0].startswith("flumbarra-render: "), lines[0])
        self.assertEqual(os.listdir(self.dir.name), [])

    def test_the_sleep_timer_gives_the_length_unless_a_length_ends_sooner(self):
        for args, frames in ((["--sleep-test-seconds", "0.5"], 22050), (["--sleep", "1", "--frames", "3000"], 3000),
                             (["--sleep-test-seconds", "0.1", "--frames", "9000"], 4410)):
            self.assertEqual(len(raw("--seed", "5", *args)), 4 * frames, args)

    def test_interrupted_render_leaves_no_file(self):
        path = os.path.join(self.dir.name, "long.flac")
        for sig in (signal.SIGTERM, signal.SIGINT):
            proc = subprocess.Popen([RENDER, "--seed", "1", "--loops", "1", "-o", path],
                                    stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
            deadline = time.time() + 10
            while not os.listdir(self.dir.name) and time.time() < deadline:
                time.sleep(0.01)   # the temporary file exists once rendering runs
            proc.send_signal(sig)
            _, err = proc.communicate(timeout=30)
            self.assertEqual(proc.returncode, 128 + sig, err)
            self.assertEqual(os.listdir(self.dir.name), [])

    def test_help_and_version(self):
        result = run("--help")
        self.assertEqual(result.returncode, 0)
        self.assertIn(b"--restart", result.stdout)
        self.assertEqual(run("--version").returncode, 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
