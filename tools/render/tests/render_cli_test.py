#!/usr/bin/env python3
"""End-to-end checks of flumbarra-render: reference hashes, files, errors, interruption."""
import hashlib
import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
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


def holds_a_file_in(proc, folder):
    """Whether the process has a file of `folder` open: rendering has begun (its unnamed temporary
    file shows there as 'folder/#NNN (deleted)')."""
    folder = os.path.realpath(folder) + "/"
    try:
        fds = os.listdir("/proc/%d/fd" % proc.pid)
    except OSError:
        return False
    for fd in fds:
        try:
            if os.readlink("/proc/%d/fd/%s" % (proc.pid, fd)).startswith(folder):
                return True
        except OSError:
            pass
    return False


def wait_until_rendering(proc, folder, timeout=30):
    deadline = time.monotonic() + timeout
    while not holds_a_file_in(proc, folder) and time.monotonic() < deadline:
        time.sleep(0.01)
def kernel_wait(proc):
    """Where in the kernel the process's main thread waits ('' once it has ended)."""
    try:
        with open("/proc/%d/wchan" % proc.pid) as f:
            return f.read()
    except OSError:
        return ""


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
            # Hostile texts: refused before anything is built, each in one short line.
            "nested 100000 deep": ('{"a":' + "[" * 100000 + "]" * 100000 + ',"b":0}', "nested more than 8 deep"),
            "1001 restarts": (changed(restarts=[{"tick": t, "harmonics": [5, 3, 2], "chorus": 3} for t in range(1001)]),
                              "'restarts' has more than 1000 items"),
            "10001 superseded": (changed(restarts=[{"tick": t, "harmonics": [5, 3, 2], "chorus": 3,
                                                    "superseded": [{"harmonics": [1, 1, 1], "chorus": 1}] * 1001}
                                                   for t in range(10)]),
                                 "more than 10000 superseded compositions in all"),
            "wide list": (changed(settings={"harmonics": [1] * 2000000, "chorus": 3}), "has more than 16 items"),
            "15 MB key": ('{"version": 1, "' + "k" * (15 << 20) + '": 0}', '"' + "k" * 80 + "\u2026\""),
            "15 MB unterminated": ('{"version": "' + "v" * (15 << 20), "last read: '\"" + "v" * 79 + "\u2026'"),
            "field twice": (json.dumps(good)[:-1] + ', "frames": 2000}', 'field "frames" is given twice'),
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
                self.assertLess(len(lines[0]), 400, name)
            self.assertEqual(sorted(os.listdir(self.dir.name)), ["bad.json"], name)
        result = run("--session", os.path.join(self.dir.name, "none.json"), "-o", target)
        self.assertEqual(result.returncode, 2)
        self.assertIn("cannot open session record", result.stderr.decode())
        result = run("--session", record, "--seed", "1", "-o", target)
        self.assertEqual(result.returncode, 2)
        self.assertEqual(run("--seed", "1", "--frames", "9", "--record-session", record, "-o", target).returncode, 2)

    def test_session_records_are_read_only_from_regular_files(self):
        """A FIFO (with or without a writer) or a folder is refused at once: it never holds the
        reader. The FIFO's writer is held open so that a reader that waits would wait for ever."""
        fifo = os.path.join(self.dir.name, "fifo.json")
        os.mkfifo(fifo)
        writer = os.open(fifo, os.O_RDWR)   # a writer that never writes
        try:
            for path in (fifo, self.dir.name):
                result = run("--session", path, "-o", os.path.join(self.dir.name, "out.wav"), timeout=60)
                self.assertEqual(result.returncode, 2, path)
                self.assertIn("is not a regular file", result.stderr.decode(), path)
        finally:
            os.close(writer)

    def test_interrupted_render_leaves_no_file(self):
        path = os.path.join(self.dir.name, "long.flac")
        for sig in (signal.SIGTERM, signal.SIGINT):
            proc = subprocess.Popen([RENDER, "--seed", "1", "--loops", "1", "-o", path],
                                    stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
            wait_until_rendering(proc, self.dir.name)
            proc.send_signal(sig)
            _, err = proc.communicate(timeout=30)
            self.assertEqual(proc.returncode, -sig, err)   # ended by the signal: 128 + N to a shell
            self.assertEqual(os.listdir(self.dir.name), [])

    def test_help_and_version(self):
        result = run("--help")
        self.assertEqual(result.returncode, 0)
        self.assertIn(b"--restart", result.stdout)
        self.assertEqual(run("--version").returncode, 0)


class OutputPaths(unittest.TestCase):
    """What an output path promises: a missing or regular file is replaced only when complete, as
    the file the name points to and with that file's permissions; a device or FIFO is written
    straight to; nothing is refused that the file system accepts, and a file the user could not
    write is refused before any rendering."""

    FRAMES = "20000"
    FORMATS = ("wav", "flac", "raw")

    @classmethod
    def setUpClass(cls):
        # What each format's file holds when written to a plain new file.
        cls.reference = {}
        with tempfile.TemporaryDirectory() as d:
            for fmt in cls.FORMATS:
                path = os.path.join(d, "reference." + fmt)
                result = run("--seed", "3", "--frames", cls.FRAMES, "-o", path)
                assert result.returncode == 0, result.stderr
                with open(path, "rb") as f:
                    cls.reference[fmt] = f.read()

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="flumbarra-paths-")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def render(self, target, fmt, *extra):
        return run("--seed", "3", "--frames", self.FRAMES, "--format", fmt, "-o", target, *extra)

    def render_ok(self, target, fmt):
        result = self.render(target, fmt)
        self.assertEqual(result.returncode, 0, (target, fmt, result.stderr))
        return result

    def content(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def test_a_device_stays_a_device(self):
        if os.geteuid() != 0:
            self.skipTest("making a device node needs root")
        null = self.path("null")
        os.mknod(null, 0o666 | stat.S_IFCHR, os.makedev(1, 3))   # the same device as /dev/null
        for fmt in self.FORMATS:
            self.render_ok(null, fmt)
            self.assertTrue(stat.S_ISCHR(os.lstat(null).st_mode), fmt)
            self.assertEqual(os.listdir(self.dir), ["null"], fmt)

    def test_a_fifo_gets_the_bytes_a_file_would_hold(self):
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        for fmt in self.FORMATS:
            got = []

            def read_all():
                with open(fifo, "rb") as f:
                    got.append(f.read())
            reader = threading.Thread(target=read_all, daemon=True)
            reader.start()
            self.render_ok(fifo, fmt)
            reader.join(timeout=60)
            self.assertEqual(got, [self.reference[fmt]], fmt)
            self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode), fmt)

    def test_a_fifo_that_no_reader_opens_is_waited_for_a_bounded_time(self):
        """A FIFO nobody reads would hold a plain open for ever: each writer waits 10 s for a
        reader, then ends with one line and status 2; a stop signal ends the wait at once."""
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        rows = {"audio": ["--seed", "3", "--frames", self.FRAMES, "--format", "wav", "-o", fifo],
                "picture": ["--seed", "3", "--picture", fifo]}
        procs = {name: subprocess.Popen([RENDER, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE) for name, args in rows.items()}
        for name, proc in procs.items():
            out, err = proc.communicate(timeout=60)   # the wait is 10 s
            self.assertEqual((proc.returncode, out), (2, b""), (name, err))
            self.assertEqual(err.decode().splitlines(),
                             ["flumbarra-render: cannot write '%s': no reader opened the FIFO within 10 s" % fifo], name)
        proc = subprocess.Popen([RENDER, *rows["audio"]], stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 30   # for the render to wait between its looks for a reader
        while proc.poll() is None and "nanosleep" not in kernel_wait(proc) and time.monotonic() < deadline:
            time.sleep(0.001)
        self.assertIn("nanosleep", kernel_wait(proc))
        started = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, -signal.SIGTERM)
        self.assertLess(time.monotonic() - started, 5)
        self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))

    def test_standard_output_by_name_gets_the_bytes_a_file_would_hold(self):
        # A private link of the kind /dev/stdout is, so that a fault replaces nothing of the system.
        stdout = self.path("stdout")
        os.symlink("/proc/self/fd/1", stdout)
        for fmt in self.FORMATS:
            self.assertEqual(self.render_ok(stdout, fmt).stdout, self.reference[fmt], fmt)
            self.assertEqual(os.readlink(stdout), "/proc/self/fd/1")

    def test_files_reached_by_other_names(self):
        # Each case: the names made first, the name rendered to, and the names that must then
        # read as the new render (links stay links, inodes stay shared).
        cases = [
            ("symbolic link", [("real", "file"), ("link", "->real")], "link", ["real", "link"]),
            ("chain of links", [("real", "file"), ("a", "->b"), ("b", "->real")], "a", ["real", "a", "b"]),
            ("link to a missing file", [("a", "->new")], "a", ["new", "a"]),
            ("hard link", [("real", "file"), ("other", "=real")], "real", ["real", "other"]),
        ]
        for what, made, target, readers in cases:
            with self.subTest(what):
                for name in os.listdir(self.dir):
                    os.unlink(self.path(name))
                for name, kind in made:
                    if kind == "file":
                        with open(self.path(name), "wb") as f:
                            f.write(b"the previous render")
                    elif kind.startswith("->"):
                        os.symlink(kind[2:], self.path(name))
                    else:
                        os.link(self.path(kind[1:]), self.path(name))
                links = {n: os.readlink(self.path(n)) for n, k in made if k.startswith("->")}
                inodes = {os.stat(self.path(n)).st_ino for n, k in made if k == "file" or k.startswith("=")}
                self.render_ok(self.path(target), "wav")
                for name in readers:
                    self.assertEqual(self.content(name), self.reference["wav"], name)
                for name, to in links.items():
                    self.assertEqual(os.readlink(self.path(name)), to, name)
                if "=" in "".join(k for _, k in made):
                    self.assertEqual({os.stat(self.path(n)).st_ino for n in readers}, inodes)
                self.assertEqual(sorted(os.listdir(self.dir)), sorted({n for n, _ in made} | set(readers)))

    def test_the_old_files_mode_and_owner_are_kept(self):
        target = self.path("private.flac")
        with open(target, "wb") as f:
            f.write(b"the previous render")
        os.chmod(target, 0o600)
        owner = (os.getuid(), os.getgid())
        if os.geteuid() == 0:
            owner = (1234, 5678)
            os.chown(target, *owner)
        self.render_ok(target, "flac")
        st = os.stat(target)
        self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid), (0o600, *owner))
        self.assertEqual(self.content("private.flac"), self.reference["flac"])

    def test_a_write_protected_file_is_refused_before_rendering(self):
        target = self.path("kept.wav")
        with open(target, "wb") as f:
            f.write(b"the previous render")
        os.chmod(target, 0o444)
        started = time.monotonic()
        # A whole pass of the grid takes minutes to render: refused at once or not at all.
        result = run("--seed", "1", "--loops", "1", "--format", "raw", "-o", target, timeout=60)
        self.assertLess(time.monotonic() - started, 30)
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertIn(b"write-protected", result.stderr)
        self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
        self.assertEqual(self.content("kept.wav"), b"the previous render")
        self.assertEqual(os.listdir(self.dir), ["kept.wav"])

    def test_every_name_length_the_file_system_takes(self):
        for length in (248, 251, 255):
            name = "n" * (length - 4) + ".wav"
            self.render_ok(self.path(name), "wav")
            self.assertEqual(self.content(name), self.reference["wav"], length)
        result = self.render(self.path("n" * 252 + ".wav"), "wav")   # 256 bytes: refused by the system
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertIn(b"File name too long", result.stderr)

    def test_an_empty_flac_file_is_a_valid_flac_file(self):
        flac = shutil.which("flac")
        self.assertIsNotNone(flac, "the flac tool is needed (scripts/deps.sh installs it)")
        target = self.path("empty.flac")
        result = run("--seed", "1", "--frames", "0", "-o", target)
        self.assertEqual(result.returncode, 0, result.stderr)
        check = subprocess.run([flac, "-t", "-s", target], capture_output=True, timeout=60)
        self.assertEqual(check.returncode, 0, check.stderr)


class Threads(unittest.TestCase):
    def test_more_threads_than_cores_are_capped_with_one_line(self):
        result = run("--seed", "5", "--frames", "3000", "--threads", "256", "--format", "raw", "-o", "-")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, raw("--seed", "5", "--frames", "3000"))
        lines = result.stderr.decode().splitlines()
        self.assertEqual(len(lines), 1 if os.cpu_count() < 256 else 0, lines)
        if lines:
            self.assertRegex(lines[0], r"^flumbarra-render: --threads 256 is more than the \d+ cores here; using \d+$")


if __name__ == "__main__":
    unittest.main(verbosity=2)
