#!/usr/bin/env python3
"""The installation and the Debian package: `cmake --install` into a temporary prefix puts the
programs, the desktop entry, the icon and the metainfo in their standard places, and the two
validators accept them; `cpack -G DEB` builds a package whose dependencies apt resolves
(simulated: nothing is installed on this machine), which lists every file, and whose programs,
unpacked into a temporary folder, run.

Usage: package_test.py BUILD_DIR DEB_DIR APP_ID. Exits 77 (skipped) when a tool is missing.
"""
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD, DEB_DIR, APP_ID = sys.argv[1:4]
del sys.argv[1:4]

for tool in ("desktop-file-validate", "appstreamcli", "cpack", "dpkg-deb", "dpkg-shlibdeps", "apt-get"):
    if shutil.which(tool) is None:
        print("skipped: %s is not installed (scripts/deps.sh installs it)" % tool)
        sys.exit(77)

PROGRAMS = ("flumbarra", "flumbarra-render")
# Relative to the prefix.
FILES = ["bin/" + p for p in PROGRAMS] + [
    "share/applications/%s.desktop" % APP_ID,
    "share/icons/hicolor/scalable/apps/%s.svg" % APP_ID,
    "share/metainfo/%s.metainfo.xml" % APP_ID,
]


def run(*args, env=None, timeout=240):
    return subprocess.run(list(args), stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout, env=env,
                          text=True)


def headless_env():
    """No display of any kind: --help and --version must not need one."""
    return {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}


class Install(unittest.TestCase):
    def test_install_puts_valid_files_in_their_places(self):
        with tempfile.TemporaryDirectory(prefix="flumbarra-install-") as prefix:
            result = run("cmake", "--install", BUILD, "--prefix", prefix)
            self.assertEqual(result.returncode, 0, result.stderr)
            for path in FILES:
                self.assertTrue(os.path.isfile(os.path.join(prefix, path)), path + " was not installed")
            for program in PROGRAMS:
                self.assertTrue(os.access(os.path.join(prefix, "bin", program), os.X_OK), program)

            desktop = os.path.join(prefix, FILES[2])
            result = run("desktop-file-validate", desktop)
            self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))
            result = run("appstreamcli", "validate", "--no-net", os.path.join(prefix, FILES[4]))
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

            # The entry starts an installed program and names the installed icon.
            with open(desktop, encoding="utf-8") as f:
                entry = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
            self.assertIn(entry["Exec"].split()[0], PROGRAMS)
            self.assertEqual(entry["Icon"], APP_ID)


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(DEB_DIR, ignore_errors=True)
        os.makedirs(DEB_DIR)
        result = run("cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", DEB_DIR)
        if result.returncode != 0:
            raise AssertionError("cpack failed:\n" + result.stdout + result.stderr)
        debs = glob.glob(os.path.join(DEB_DIR, "flumbarra_*.deb"))
        if len(debs) != 1:
            raise AssertionError("expected one flumbarra_*.deb, found %s" % debs)
        cls.deb = debs[0]

    def test_dependencies_come_from_the_linked_libraries_and_resolve(self):
        depends = run("dpkg-deb", "-f", self.deb, "Depends").stdout
        for library in ("libc6", "libstdc++6", "libqt6widgets6", "libportaudio2", "libsndfile1",
                        "qt6-qpa-plugins"):
            self.assertIn(library, depends)
        # apt reads the package file and resolves its dependencies without installing anything.
        result = run("apt-get", "install", "--simulate", "--no-install-recommends", self.deb)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("Inst flumbarra ", result.stdout)
        self.assertNotIn("Unmet dependencies", result.stdout + result.stderr)

    def test_the_package_lists_every_file_and_its_programs_run(self):
        listing = run("dpkg-deb", "-c", self.deb).stdout
        for path in FILES:
            self.assertIn("./usr/" + path + "\n", listing)
        with tempfile.TemporaryDirectory(prefix="flumbarra-deb-") as root:
            result = run("dpkg-deb", "-x", self.deb, root)
            self.assertEqual(result.returncode, 0, result.stderr)
            for program in PROGRAMS:
                result = run(os.path.join(root, "usr/bin", program), "--version", env=headless_env(), timeout=20)
                self.assertEqual((result.returncode, result.stderr), (0, ""), program)
                self.assertRegex(result.stdout, r"^%s \d+\.\d+\.\d+\n$" % program)


if __name__ == "__main__":
    unittest.main(verbosity=2)
