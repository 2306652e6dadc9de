#!/usr/bin/env python3
"""flumbarra-render --picture end to end: a PNG of a whole loop without a display, the same bytes
for the same piece and other ones after a restart, and bad requests refused with nothing written."""
import os
import struct
import subprocess
import sys
import tempfile
import unittest

RENDER = sys.argv.pop(1)
NO_DISPLAY = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}


def run(*args):
    return subprocess.run([RENDER, *args], env=NO_DISPLAY, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR", "not a PNG"
    return struct.unpack(">II", head[16:24])


class Picture(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = lambda name: os.path.join(self.dir.name, name)

    def tearDown(self):
        self.dir.cleanup()

    def picture(self, name, *args):
        result = run("--picture", self.path(name), *args)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"", b""), name)
        with open(self.path(name), "rb") as f:
            return f.read()

    def test_a_whole_loop_without_a_display_the_same_each_time_and_another_after_a_restart(self):
        seed0 = self.picture("seed0.png", "--seed", "0")
        self.assertEqual(png_size(self.path("seed0.png")), (2400, 1200))
        self.assertEqual(self.picture("again.png", "--seed", "0"), seed0)
        self.assertNotEqual(self.picture("seed1.png", "--seed", "1"), seed0)
        restarted = self.picture("restart.png", "--seed", "0", "--restart", "100:11,11,11,4")
        self.assertNotEqual(restarted, seed0)
        self.assertEqual(png_size(self.path("restart.png")), (2400, 1200))
        self.assertEqual(sorted(os.listdir(self.dir.name)), ["again.png", "restart.png", "seed0.png", "seed1.png"])

    def test_bad_requests_write_nothing(self):
        cases = [
            (["--seed", "0", "--picture", self.path("a.png"), "-o", self.path("a.wav")], 2),
            (["--seed", "0", "--picture", self.path("a.png"), "--seconds", "3"], 2),
            (["--seed", "0", "--picture", self.path("a.png"), "--play"], 2),
            (["--seed", "zero", "--picture", self.path("a.png")], 2),
            (["--seed", "0", "--picture", "-"], 2),
            (["--seed", "0", "--picture", self.path("no/such/folder/a.png")], 2),   # refused as -o refuses it
        ]
        for args, status in cases:
            result = run(*args)
            self.assertEqual(result.returncode, status, args)
            lines = result.stderr.decode().splitlines()
            self.assertEqual(len(lines), 1, result.stderr)
            self.assertTrue(lines[0].startswith("flumbarra-render: "), lines[0])
            self.assertEqual(os.listdir(self.dir.name), [], args)


if __name__ == "__main__":
    unittest.main(verbosity=2)
