#!/usr/bin/env python3
"""How flumbarra-render ends when it is told to, or when its reader goes away: by the signal it
got (a shell sees 128 + N), at once on a second Ctrl+C, quietly (as `cat` does) when the reader
of `-o -` closes its end, and within 1.5 s even when its output is a pipe nobody reads.

Usage: stop_signals_test.py PATH/TO/flumbarra-render
"""
import fcntl
import os
import signal
import struct
import termios
import subprocess
import sys
import time
import unittest

RENDER = sys.argv.pop(1)
LONG = ["--seed", "1", "--seconds", "600", "--quiet", "--format", "raw", "-o", "-"]


class StdoutRender(unittest.TestCase):
    def start(self, stdout):
        return subprocess.Popen([RENDER, *LONG], stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE)

    def ended(self, process, timeout):
        """Waits for the end; the exit status and stderr."""
        try:
            _, err = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.communicate()
            self.fail("flumbarra-render did not end in time")
        return process.returncode, err.decode()

    def wait_until_full(self, read_end, render, timeout=60):
        """Waits (at most `timeout` s, polling every 10 ms) until the pipe holds as much as it
        takes: the program is under way and its next write blocks."""
        capacity = fcntl.fcntl(read_end, 1032)   # F_GETPIPE_SZ
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            held = struct.unpack("i", fcntl.ioctl(read_end, termios.FIONREAD, b"\0" * 4))[0]
            if held >= capacity:
                return
            self.assertIsNone(render.poll(), "flumbarra-render ended before its output was full")
            time.sleep(0.01)
        self.fail("the pipe was not full within %d s" % timeout)

    def test_a_closed_reader_ends_it_quietly(self):
        # `flumbarra-render ... -o - | head -c 1000`
        render = self.start(subprocess.PIPE)
        head = subprocess.run(["head", "-c", "1000"], stdin=render.stdout, capture_output=True, timeout=60)
        render.stdout.close()
        status, err = self.ended(render, timeout=10)
        self.assertEqual(len(head.stdout), 1000)
        self.assertEqual((status, err), (-signal.SIGPIPE, ""))

    def test_stopped_with_samples_on_stdout_says_where_they_went(self):
        # Stopped once it is under way: its first samples out (its handlers are in place before
        # it writes), never after a guessed time (a loaded machine under the sanitizers may take
        # longer than any such guess to start). The samples read here are its output's start.
        render = self.start(subprocess.PIPE)
        self.assertEqual(len(render.stdout.read(4096)), 4096, "no samples came out")
        render.send_signal(signal.SIGINT)
        status, err = self.ended(render, timeout=5)   # the rest read away, as a reader would
        self.assertEqual(status, -signal.SIGINT)
        lines = err.splitlines()
        self.assertEqual(len(lines), 1, err)
        self.assertRegex(lines[0], r"^flumbarra-render: interrupted; \d+\.\d\d s went to standard output$")

    def test_a_pipe_nobody_reads_does_not_keep_it_alive(self):
        # The write blocks for good: the first stop signal ends it after its 1.5 s of grace, a
        # second one at once.
        for signals in ([signal.SIGINT], [signal.SIGTERM], [signal.SIGINT, signal.SIGINT]):
            with self.subTest(signals=[s.name for s in signals]):
                read_end, write_end = os.pipe()
                try:
                    render = self.start(write_end)
                    os.close(write_end)
                    self.wait_until_full(read_end, render)   # its write now blocks
                    render.send_signal(signals[0])
                    began = time.monotonic()
                    if len(signals) > 1:
                        time.sleep(0.2)
                        render.send_signal(signals[1])
                        began = time.monotonic()
                    status, _ = self.ended(render, timeout=10)
                    elapsed = time.monotonic() - began
                finally:
                    os.close(read_end)
                self.assertEqual(status, -signals[-1])
                self.assertLess(elapsed, 0.3 if len(signals) > 1 else 2.5)


if __name__ == "__main__":
    unittest.main(verbosity=2)
