#!/usr/bin/env python3
"""Every file flumbarra-render writes takes its path as -o takes it: the picture (--picture) and the
session record (--record-session) meet each kind of path with -o's outcome (exit status, reason,
what the path and the files around it are afterwards), and a planted link never leads a write
onto another file.

Device nodes are private copies of /dev/null and /dev/full (same device numbers), so that a fault
replaces nothing of the system. --play goes to ALSA's null device with no sound server.
Usage: output_paths_test.py PATH/TO/flumbarra-render
"""
import errno
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

RENDER = sys.argv.pop(1)
OLD = b"the previous content"
VICTIM = b"a file nobody asked to write"

# The programs' three writers, each given the path.
WRITERS = {
    "-o": lambda path: ["--seed", "3", "--frames", "2000", "--format", "raw", "-o", path],
    "--picture": lambda path: ["--seed", "3", "--picture", path],
    "--record-session": lambda path: ["--seed", "3", "--frames", "2000", "--play", "--record-session", path],
}


def quiet_env(d):
    """No display (the picture draws offscreen) and a null sound output confined to folder d."""
    asound = os.path.join(d, "asound.conf")
    with open(asound, "w") as f:
        f.write("pcm.!default { type null }\n")
    client_conf = os.path.join(d, "client.conf")
    with open(client_conf, "w") as f:
        f.write("autospawn = no\n")
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    env.update(HOME=d, XDG_RUNTIME_DIR=d, XDG_CONFIG_HOME=d, ALSA_CONFIG_PATH=asound,
               PULSE_SERVER="unix:" + os.path.join(d, "no-such-server"), PULSE_CLIENTCONFIG=client_conf)
    return env


def reason(stderr):
    """What follows "cannot write '<path>': " on the last line, or the whole last line."""
    lines = stderr.decode(errors="replace").splitlines()
    last = lines[-1] if lines else ""
    marker = last.find("': ")
    return last[marker + 3:] if "cannot write '" in last and marker >= 0 else last


class FifoReader:
    """Reads whatever is written to a FIFO, each writer's opening in turn, until stopped."""

    def __init__(self, path):
        self.path, self.data, self.stopping = path, b"", False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopping:
            with open(self.path, "rb") as f:
                self.data += f.read()

    def stop(self):
        """Wakes the reader blocked in open with a writer that writes nothing; waits up to 10 s."""
        self.stopping = True
        deadline = time.monotonic() + 10
        while self.thread.is_alive() and time.monotonic() < deadline:
            try:
                os.close(os.open(self.path, os.O_WRONLY | os.O_NONBLOCK))
            except OSError as e:
                if e.errno != errno.ENXIO:   # ENXIO: the reader is not in open yet
                    raise
            self.thread.join(timeout=0.05)
        assert not self.thread.is_alive(), "the FIFO's reader did not stop within 10 s"
        return self.data


class OutputPaths(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="flumbarra-outpaths-")
        self.env = quiet_env(self.top)
        self.dir = os.path.join(self.top, "d")

    def tearDown(self):
        shutil.rmtree(self.top)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, writer, target):
        return subprocess.run([RENDER, *WRITERS[writer](target)], env=self.env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=120)

    def fresh(self):
        shutil.rmtree(self.dir, ignore_errors=True)
        os.mkdir(self.dir)
        with open(os.path.join(self.top, "victim.txt"), "wb") as f:
            f.write(VICTIM)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def victim_untouched(self, what):
        with open(os.path.join(self.top, "victim.txt"), "rb") as f:
            self.assertEqual(f.read(), VICTIM, what)

    def listing(self):
        return sorted(os.listdir(self.dir))

    def test_every_writer_meets_every_kind_of_path_as_minus_o_does(self):
        victim = os.path.join(self.top, "victim.txt")
        root = os.geteuid() == 0

        def plain(name, content):
            with open(self.path(name), "wb") as f:
                f.write(content)

        def shared_link():
            # A folder like /tmp (everyone writes, only owners delete) and a link in it planted
            # by another user: the kernel's protected lookup would not follow it either.
            os.mkdir(self.path("shared"))
            os.chmod(self.path("shared"), 0o1777)
            os.symlink(victim, self.path("shared/out"))
            os.lchown(self.path("shared/out"), 4321, 4321)

        # (what, root only, set-up, target, status, reason, names afterwards, check afterwards)
        cases = [
            ("a new file", False, lambda: None, "out", 0, None, ["out"], None),
            ("a link at the name, made by the user", False,
             lambda: (plain("real", OLD), os.symlink("real", self.path("out"))), "out", 0, None, ["out", "real"],
             lambda: (self.assertEqual(os.readlink(self.path("out")), "real"),
                      self.assertNotEqual(self.read("real"), OLD))),
            ("a link planted at the name's old temporary name", False,
             lambda: os.symlink(victim, self.path("out.tmp")), "out", 0, None, ["out", "out.tmp"],
             lambda: self.assertEqual(os.readlink(self.path("out.tmp")), victim)),
            ("a link planted by another user in a shared folder", True, shared_link, "shared/out", 2,
             "Permission denied", ["shared"], lambda: self.assertEqual(os.readlink(self.path("shared/out")), victim)),
            ("a copy of /dev/null", True, lambda: os.mknod(self.path("out"), 0o666 | stat.S_IFCHR, os.makedev(1, 3)),
             "out", 0, None, ["out"], lambda: self.assertTrue(stat.S_ISCHR(os.lstat(self.path("out")).st_mode))),
            ("a copy of /dev/full", True, lambda: os.mknod(self.path("out"), 0o666 | stat.S_IFCHR, os.makedev(1, 7)),
             "out", 1, "No space left on device", ["out"],
             lambda: self.assertTrue(stat.S_ISCHR(os.lstat(self.path("out")).st_mode))),
            ("a directory", False, lambda: os.mkdir(self.path("out")), "out", 2, "it is a directory", ["out"],
             lambda: self.assertEqual(os.listdir(self.path("out")), [])),
            ("a write-protected file", False, lambda: (plain("out", OLD), os.chmod(self.path("out"), 0o444)),
             "out", 2, "the file is write-protected (permission denied); make it writable or choose another name",
             ["out"], lambda: self.assertEqual(self.read("out"), OLD)),
            ("a missing folder", False, lambda: None, "no/such/out", 2, "No such file or directory", [], None),
        ]
        for what, root_only, setup, target, status, why, names, check in cases:
            if root_only and not root:
                print("skipped without root (device nodes, other users' links):", what, file=sys.stderr)
                continue
            outcomes = {}
            for writer in WRITERS:
                with self.subTest(what, writer=writer):
                    self.fresh()
                    setup()
                    result = self.write(writer, self.path(target))
                    outcomes[writer] = (result.returncode, None if result.returncode == 0 else reason(result.stderr))
                    self.assertEqual(outcomes[writer], (status, why), result.stderr)
                    self.assertEqual(outcomes[writer], outcomes["-o"])
                    self.victim_untouched(what)
                    self.assertEqual(self.listing(), names)   # no temporary file stays
                    if check:
                        check()

    def test_a_fifo_gets_what_a_file_would_hold_and_stays_a_fifo(self):
        for writer in WRITERS:
            with self.subTest(writer):
                self.fresh()
                self.assertEqual(self.write(writer, self.path("file")).returncode, 0)
                as_file = self.read("file")
                os.mkfifo(self.path("fifo"))
                reader = FifoReader(self.path("fifo"))
                result = self.write(writer, self.path("fifo"))
                got = reader.stop()
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertTrue(stat.S_ISFIFO(os.lstat(self.path("fifo")).st_mode))
                self.assertEqual(self.listing(), ["fifo", "file"])
                if writer == "--record-session":
                    # Each update of the record is written to the FIFO whole, in turn.
                    first, _ = json.JSONDecoder().raw_decode(got.decode())
                    self.assertEqual((first["seed"], first["seed_text"]), (3, "3"))
                else:
                    self.assertEqual(got, as_file)

    def test_a_full_device_fails_every_format_alike_with_its_reason(self):
        for fmt in ("wav", "flac", "raw", "ogg", "opus", "mp3"):
            result = subprocess.run([RENDER, "--seed", "1", "--frames", "2000", "--format", fmt, "-o", "/dev/full"],
                                    stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
            self.assertEqual((result.returncode, reason(result.stderr)), (1, "No space left on device"), fmt)


if __name__ == "__main__":
    unittest.main(verbosity=2)
