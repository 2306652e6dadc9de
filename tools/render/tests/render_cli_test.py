#!/usr/bin/env python3
"""End-to-end checks of flumbarra-render: reference hashes, files, errors, interruption."""
import hashlib
import json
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


def record_text(frames, restarts, seed_text="$2A", seed=42, settings=None):
    return json.dumps({"version": 1, "program": "test", "seed_text": seed_text, "seed": seed,
                       "settings": settings or {"harmonics": [5, 3, 2], "chorus": 1},
                       "restarts": restarts, "frames": frames})


def write_record(path, **fields):
    with open(path, "w") as f:
        f.write(record_text(**fields))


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
        ]
        for args in cases:
            result = run(*args)
            self.assertEqual(result.returncode, 2, args)
            self.assertEqual(result.stdout, b"")
            lines = result.stderr.decode().splitlines()
            self.assertEqual(len(lines), 1, result.stderr)
            self.assertTrue(lines[0].startswith("flumbarra-render: "), lines[0])
        self.assertEqual(os.listdir(self.dir.name), [])

    def test_session_record_renders_its_seed_settings_restarts_and_length(self):
        record = os.path.join(self.dir.name, "s.json")
        write_record(record, frames=50000, restarts=[
            {"tick": 3, "harmonics": [11, 1, 7], "chorus": 2},
            {"tick": 10, "harmonics": [2, 2, 2], "chorus": 4, "superseded": [{"harmonics": [3, 3, 3], "chorus": 1}]}])
        by_hand = raw("--seed", "$2A", "--harmonics", "5,3,2", "--chorus", "1", "--restart", "3:11,1,7,2",
                      "--frames", "50000")
        self.assertEqual(raw("--session", record)[:4 * 5 * 1837], by_hand[:4 * 5 * 1837])   # before tick 10
        self.assertEqual(len(raw("--session", record)), 4 * 50000)
        self.assertNotEqual(raw("--session", record), by_hand)
        self.assertEqual(raw("--session", record, "--seconds", "0.5"), raw("--session", record)[:4 * 22050])
        path = os.path.join(self.dir.name, "heard.wav")
        result = run("--session", record, "-o", path)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        with wave.open(path) as w:
            self.assertEqual(w.readframes(50000), raw("--session", record))

    def test_malformed_session_records_exit_2_with_one_line_and_no_file(self):
        good = json.loads(record_text(frames=1000, restarts=[{"tick": 200, "harmonics": [5, 3, 2], "chorus": 3}]))
        def changed(**fields):
            doc = dict(good, **fields)
            return json.dumps({k: v for k, v in doc.items() if v is not None})
        cases = {
            "empty": ("", "parse error"),
            "truncated": (json.dumps(good)[:60], "unexpected end of input"),
            "binary": ("\x00\xff{", "parse error"),
            "newer version": (changed(version=2), "record version 2 is not supported"),
            "no frames": (changed(frames=None), "missing field 'frames'"),
            "tick out of order": (changed(restarts=[{"tick": 200, "harmonics": [5, 3, 2], "chorus": 3},
                                                    {"tick": 120, "harmonics": [5, 3, 2], "chorus": 3}]),
                                  "restart 2: tick 120 comes after tick 200"),
            "harmonics 12": (changed(settings={"harmonics": [12, 3, 2], "chorus": 3}), "harmonics 12 is outside 1..11"),
            "seed as text": (changed(seed="42"), "'seed' is not a whole number"),
        }
        target = os.path.join(self.dir.name, "out.wav")
        for name, (text, error) in cases.items():
            record = os.path.join(self.dir.name, "bad.json")
            with open(record, "w", encoding="utf-8", errors="surrogateescape") as f:
                f.write(text)
            for extra in (["-o", target], ["--format", "raw", "-o", "-"]):
                result = run("--session", record, *extra)
                self.assertEqual((result.returncode, result.stdout), (2, b""), name)
                lines = result.stderr.decode().splitlines()
                self.assertEqual(len(lines), 1, (name, result.stderr))
                self.assertTrue(lines[0].startswith("flumbarra-render: %s: " % record), lines[0])
                self.assertIn(error, lines[0], name)
            self.assertEqual(sorted(os.listdir(self.dir.name)), ["bad.json"], name)
        result = run("--session", os.path.join(self.dir.name, "none.json"), "-o", target)
        self.assertEqual(result.returncode, 2)
        self.assertIn("cannot open session record", result.stderr.decode())
        result = run("--session", record, "--seed", "1", "-o", target)
        self.assertEqual(result.returncode, 2)
        self.assertEqual(run("--seed", "1", "--frames", "9", "--record-session", record, "-o", target).returncode, 2)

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
