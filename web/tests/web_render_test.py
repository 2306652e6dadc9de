#!/usr/bin/env python3
"""The browser build's core under Node (flumbarra-render.mjs) against the native renderer:
the reference hashes, a table of seeds, settings and restarts, and bad input."""
import hashlib
import os
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

WEB_RENDER, NATIVE_RENDER = os.path.abspath(sys.argv.pop(1)), os.path.abspath(sys.argv.pop(1))


def web(*args, timeout=300, cwd=None):
    return subprocess.run(["node", WEB_RENDER, *args], stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout,
                          cwd=cwd)


def web_raw(*args):
    result = web(*args, "-o", "-")
    assert result.returncode == 0, result.stderr
    return result.stdout


def native_raw(*args):
    result = subprocess.run([NATIVE_RENDER, *args, "--format", "raw", "-o", "-"], stdin=subprocess.DEVNULL,
                            capture_output=True, timeout=300)
    assert result.returncode == 0, result.stderr
    return result.stdout


class ReferenceHashes(unittest.TestCase):
    def test_seed_7_one_minute(self):
        self.assertEqual(hashlib.sha256(web_raw("--seed", "7", "--frames", "2646000")).hexdigest(),
                         "26b2fed93fa59b2a4bbd1a24bb5f4f8767bfdbf6e607781c0771c2532a091935")

    def test_seed_42_largest_settings(self):
        out = web_raw("--seed", "42", "--harmonics", "11,11,11", "--chorus", "4", "--frames", "441000")
        self.assertEqual(hashlib.sha256(out).hexdigest(),
                         "08802ab9b9f2023ab33e6d17ca72659cc06c862f65af443b2eaeabb91bb60cf4")


class SameAsNative(unittest.TestCase):
    # Seeds in every spelling, all chorus sizes, multipliers 1 and 11, restarts at tick 0, on
    # consecutive ticks, inside a fill and past the end, lengths that are no multiple of a fill.
    CASES = [
        ["--seed", "0", "--frames", "300000", "--restart", "40:11,11,11,4", "--restart", "90:1,1,1,1"],
        ["--seed", "-1", "--harmonics", "11,1,11", "--chorus", "2", "--frames", "200001", "--restart", "0:1,11,1,3"],
        ["--seed", "$2A", "--harmonics", "1,1,1", "--chorus", "1", "--frames", "150000",
         "--restart", "10:11,11,11,4", "--restart", "11:2,2,2,1"],
        ["--seed", "+123456", "--harmonics", "3,11,7", "--chorus", "4", "--frames", "99999"],
        ["--seed=0x7FFFFFFF", "--frames", "50000", "--restart", "5:5,3,2,3", "--restart", "1000:1,1,1,1"],
        ["--seed", "9", "--frames", "1"],
        ["--seed", "9", "--frames", "0"],
    ]

    def test_table(self):
        for args in self.CASES:
            with self.subTest(args=" ".join(args)):
                self.assertEqual(web_raw(*args), native_raw(*args))


class Errors(unittest.TestCase):
    def test_bad_input_exits_2_with_one_line_and_nothing_written(self):
        cases = [
            ["--seed", "abc", "--frames", "10"],
            ["--seed", "1", "--chorus", "9", "--frames", "10"],
            ["--seed", "1", "--harmonics", "1,12,1", "--frames", "10"],
            ["--seed", "1", "--restart", "12", "--frames", "10"],
            ["--seed", "1", "--restart", "12:1,1,1,1", "--restart", "12:2,2,2,2", "--frames", "10"],
            ["--seed", "1", "--frames", "-5"],
            ["--seed", "1"],
            ["--frames", "10"],
            ["--seed", "1", "--frames", "10", "--bogus"],
            ["--seed", "0" * 2000 + "1", "--frames", "10"],   # longer than the core takes
        ]
        for args in cases:
            with self.subTest(args=" ".join(args)):
                result = web(*args, "-o", "-")
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, b"")
                lines = result.stderr.decode().splitlines()
                self.assertEqual(len(lines), 1, result.stderr)
                self.assertTrue(lines[0].startswith("flumbarra-render.mjs: "), lines[0])
        self.assertIn("'abc' is not a valid integer value.", web("--seed", "abc", "--frames", "1", "-o", "-").stderr.decode())

    def test_file_output_is_renamed_into_place_and_a_failure_leaves_nothing(self):
        with tempfile.TemporaryDirectory() as d:
            target = os.path.join(d, "piece.raw")
            result = web("--seed", "3", "--frames", "30000", "-o", target)
            self.assertEqual(result.returncode, 0, result.stderr)
            with open(target, "rb") as f:
                self.assertEqual(f.read(), native_raw("--seed", "3", "--frames", "30000"))
            self.assertEqual(os.listdir(d), ["piece.raw"])
            result = web("--seed", "3", "--frames", "10", "-o", os.path.join(d, "missing", "x.raw"))
            self.assertEqual(result.returncode, 2)
            self.assertEqual(len(result.stderr.decode().splitlines()), 1)
            self.assertEqual(os.listdir(d), ["piece.raw"])

    def test_a_fifo_is_written_to_and_a_link_is_followed(self):
        expected = native_raw("--seed", "5", "--frames", "20000")
        with tempfile.TemporaryDirectory() as d:
            fifo = os.path.join(d, "pipe")
            os.mkfifo(fifo)
            reader = subprocess.Popen(["cat", fifo], stdout=subprocess.PIPE)
            result = web("--seed", "5", "--frames", "20000", "-o", fifo)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(reader.communicate(timeout=60)[0], expected)
            self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))

            real, link = os.path.join(d, "real.raw"), os.path.join(d, "link.raw")
            with open(real, "wb") as f:
                f.write(b"old")
            os.chmod(real, 0o600)
            os.symlink("real.raw", link)
            self.assertEqual(web("--seed", "5", "--frames", "20000", "-o", link).returncode, 0)
            self.assertTrue(os.path.islink(link))
            with open(real, "rb") as f:
                self.assertEqual(f.read(), expected)
            self.assertEqual(stat.S_IMODE(os.stat(real).st_mode), 0o600)
            self.assertEqual(sorted(os.listdir(d)), ["link.raw", "pipe", "real.raw"])


# Longer than any test waits for: a render that is not stopped or refused runs into the limit.
ENDLESS = str(44100 * 3600 * 24)


def wait_for(what, check, seconds):
    until = time.monotonic() + seconds
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > until:
            raise AssertionError(f"timed out after {seconds} s waiting for {what}")
        time.sleep(0.05)


class Output(unittest.TestCase):
    def test_an_output_that_cannot_be_written_is_refused_before_rendering(self):
        # As the native program: status 2, one line, nothing left behind, and no sample rendered
        # (an endless render that went ahead would run into the time limit).
        with tempfile.TemporaryDirectory() as d:
            cases = {
                "": "-o needs a value",
                d: "it is a directory",
                d + "/": "it is a directory",
                os.path.join(d, "missing", "x.raw"): "No such file or directory",
            }
            for output, why in cases.items():
                with self.subTest(output=output):
                    # In the folder, so that a render that went ahead would leave its file there.
                    result = web("--seed", "3", "--frames", ENDLESS, "-o", output, timeout=60, cwd=d)
                    self.assertEqual(result.returncode, 2, result.stderr)
                    lines = result.stderr.decode().splitlines()
                    self.assertEqual(len(lines), 1, result.stderr)
                    self.assertIn(why, lines[0])
                    self.assertEqual(os.listdir(d), [])

    def test_a_stop_signal_mid_render_leaves_no_file(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name), tempfile.TemporaryDirectory() as d:
                target = os.path.join(d, "piece.raw")
                proc = subprocess.Popen(["node", WEB_RENDER, "--seed", "3", "--frames", ENDLESS, "-o", target],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                try:
                    def part_growing():
                        parts = [p for p in os.listdir(d) if p.endswith(".part")]
                        return parts and os.path.getsize(os.path.join(d, parts[0])) > 1 << 20
                    wait_for("a megabyte rendered into the partial file", part_growing, 120)
                    proc.send_signal(sig)
                    _, err = proc.communicate(timeout=30)
                finally:
                    proc.kill()
                    proc.wait(timeout=30)
                self.assertEqual(proc.returncode, -sig, err)
                self.assertEqual(err.decode(), "flumbarra-render.mjs: interrupted; no file written\n")
                self.assertEqual(os.listdir(d), [])

    def test_a_fifo_no_reader_opens_is_refused_after_10_s_and_a_stop_signal_ends_the_wait(self):
        # A plain open would block the event loop for ever, and the stop signals with it.
        with tempfile.TemporaryDirectory() as d:
            fifo = os.path.join(d, "pipe")
            os.mkfifo(fifo)
            result = web("--seed", "3", "--frames", "100", "-o", fifo, timeout=60)   # the wait is 10 s
            self.assertEqual((result.returncode, result.stdout), (2, b""), result.stderr)
            self.assertEqual(result.stderr.decode(),
                             f"flumbarra-render.mjs: cannot write '{fifo}': no reader opened the FIFO within 10 s\n")
            for sig in (signal.SIGINT, signal.SIGTERM):
                with self.subTest(signal=sig.name):
                    proc = subprocess.Popen(["node", WEB_RENDER, "--seed", "3", "--frames", "100", "-o", fifo],
                                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    try:
                        # Past the core's load (all work, no waiting), the command idles in
                        # its event loop between its looks at the FIFO: 5 looks in a row.
                        idle = []
                        def waiting():
                            with open(f"/proc/{proc.pid}/wchan") as f:
                                idle.append("epoll" in f.read())
                            return proc.poll() is not None or idle[-5:] == [True] * 5
                        wait_for("the command to idle, waiting for a reader", waiting, 60)
                        proc.send_signal(sig)
                        proc.communicate(timeout=30)
                    finally:
                        proc.kill()
                        proc.wait(timeout=30)
                    self.assertEqual(proc.returncode, -sig)
            self.assertEqual(os.listdir(d), ["pipe"])

    def test_a_reader_that_closes_the_pipe_ends_it_quietly_as_the_native_program(self):
        # Both end by SIGPIPE, with nothing on stderr: a shell pipeline's status is the reader's.
        ended = {}
        for name, command in (("native", [NATIVE_RENDER, "--format", "raw"]), ("web", ["node", WEB_RENDER])):
            proc = subprocess.Popen([*command, "--seed", "3", "--frames", ENDLESS, "-o", "-"],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                self.assertEqual(len(proc.stdout.read(10)), 10)
                proc.stdout.close()
                _, err = proc.communicate(timeout=30)
            finally:
                proc.kill()
                proc.wait(timeout=30)
            ended[name] = (proc.returncode, err.decode())
        self.assertEqual(ended["web"], ended["native"])
        self.assertEqual(ended["web"], (-signal.SIGPIPE, ""))
        shell = subprocess.run(["bash", "-c", 'node "$0" --seed 3 --frames "$1" -o - | head -c 10 | wc -c', WEB_RENDER,
                                ENDLESS], stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        self.assertEqual((shell.returncode, shell.stdout.strip(), shell.stderr), (0, b"10", b""))


if __name__ == "__main__":
    unittest.main(verbosity=2)
