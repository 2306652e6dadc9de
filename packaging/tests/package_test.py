#!/usr/bin/env python3
"""The installation and the Debian package: `cmake --install` into a temporary prefix puts the
programs, their manual pages, the desktop entry, the icon, the metainfo, the licence and the
changelog in their standard places, and the validators accept them; `man` finds and renders the
pages without a warning, and they list exactly the options each program's --help lists;
`cpack -G DEB` builds a package whose dependencies apt resolves (simulated: nothing is installed
on this machine), which lists every file, whose programs, unpacked into a temporary folder, run,
and on which the Debian package checker reports no error and no warning.

Usage: package_test.py BUILD_DIR DEB_DIR APP_ID. Exits 77 (skipped) when a tool is missing.
"""
import glob
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

BUILD, DEB_DIR, APP_ID = sys.argv[1:4]
del sys.argv[1:4]
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

for tool in ("desktop-file-validate", "appstreamcli", "cpack", "dpkg-deb", "dpkg-shlibdeps", "apt-get", "lintian",
             "man", "groff"):
    if shutil.which(tool) is None:
        print("skipped: %s is not installed (scripts/deps.sh installs it)" % tool)
        sys.exit(77)

PROGRAMS = ("flumbarra", "flumbarra-render")
# Relative to the prefix.
FILES = ["bin/" + p for p in PROGRAMS] + [
    "share/applications/%s.desktop" % APP_ID,
    "share/icons/hicolor/scalable/apps/%s.svg" % APP_ID,
    "share/metainfo/%s.metainfo.xml" % APP_ID,
] + ["share/man/man1/%s.1.gz" % p for p in PROGRAMS] + [
    "share/doc/flumbarra/copyright",
    "share/doc/flumbarra/changelog.Debian.gz",
]


def run(*args, env=None, timeout=240):
    return subprocess.run(list(args), stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout, env=env,
                          text=True)


def headless_env():
    """No display of any kind: --help and --version must not need one."""
    return {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}


def help_options(program):
    """The option names --help lists: {'-h', '--help', '--seed', ...}."""
    result = run(program, "--help", env=headless_env(), timeout=20)
    assert result.returncode == 0, result.stderr
    names = set()
    for line in result.stdout.splitlines():
        if re.match(r"^  -", line):
            names.update(line.split()[0].split(","))
    return names


def page_options(page_gz):
    """The option names a manual page lists under OPTIONS (each entry's .TP tag line)."""
    with gzip.open(page_gz, "rt", encoding="utf-8") as f:
        lines = f.read().splitlines()
    start = lines.index(".SH OPTIONS")
    end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith(".SH ")), len(lines))
    names = set()
    for i in range(start, end - 1):
        if lines[i] == ".TP":
            names.update(re.findall(r"\\fB(\\-(?:\\-|[^\\])+)\\fR", lines[i + 1]))
    return {name.replace("\\-", "-") for name in names}


def man_env(manpath):
    env = dict(os.environ, MANPATH=manpath, MANWIDTH="80", LC_ALL="C.UTF-8", MAN_KEEP_FORMATTING="")
    env.pop("MANPAGER", None)
    env.pop("PAGER", None)
    return env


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

    def test_manual_pages_render_and_list_the_programs_options(self):
        with tempfile.TemporaryDirectory(prefix="flumbarra-man-") as root:
            # As a packager installs: into a staging folder under the final prefix.
            env = dict(os.environ, DESTDIR=root)
            result = run("cmake", "--install", BUILD, "--prefix", "/usr/local", env=env)
            self.assertEqual(result.returncode, 0, result.stderr)
            prefix = os.path.join(root, "usr/local")
            env = man_env(os.path.join(prefix, "share/man"))
            for program in PROGRAMS:
                with self.subTest(program=program):
                    page = os.path.join(prefix, "share/man/man1/%s.1.gz" % program)
                    # `man NAME` finds the installed page through MANPATH and shows its name line.
                    result = run("man", "-w", program, env=env)
                    self.assertEqual((result.returncode, result.stdout.strip()), (0, page), result.stderr)
                    result = run("man", "-P", "cat", program, env=env)
                    self.assertEqual((result.returncode, result.stderr), (0, ""))
                    self.assertRegex(result.stdout, r"NAME\n +%s +- +\w" % re.escape(program))
                    # Rendered as the package checker renders it, and with every groff warning on.
                    result = run("man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", page, env=env)
                    self.assertEqual((result.returncode, result.stderr), (0, ""))
                    with gzip.open(page, "rb") as f:
                        source = f.read()
                    result = subprocess.run(["groff", "-ww", "-man", "-Tutf8", "-z"], input=source,
                                            capture_output=True, timeout=60)
                    self.assertEqual((result.returncode, result.stderr), (0, b""))
                    # The page lists exactly what --help lists, and names the version --version gives.
                    binary = os.path.join(prefix, "bin", program)
                    self.assertEqual(page_options(page), help_options(binary))
                    version = run(binary, "--version", env=headless_env(), timeout=20).stdout.split()[-1]
                    self.assertIn(b'"%s %s"' % (program.encode(), version.encode()), source.split(b"\n")[0])

    def test_the_metainfo_screenshots_are_in_the_tree_at_their_stated_size(self):
        tree = ElementTree.parse(os.path.join(SOURCE, "packaging", APP_ID + ".metainfo.xml"))
        images = tree.findall("./screenshots/screenshot/image")
        self.assertGreaterEqual(len(images), 2)
        for image in images:
            path = os.path.join(SOURCE, "docs", image.text.rsplit("/", 1)[1])
            with open(path, "rb") as f:
                header = f.read(24)
            self.assertEqual(header[:8], b"\x89PNG\r\n\x1a\n", path)
            size = (int.from_bytes(header[16:20], "big"), int.from_bytes(header[20:24], "big"))
            self.assertEqual(size, (int(image.get("width")), int(image.get("height"))), path)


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


    def test_the_package_checker_reports_nothing(self):
        # Every tag at warning level or above (the checker's own exit status says the same).
        result = run("lintian", "--fail-on", "error,warning", "--display-level", ">=warning",
                     "--tag-display-limit", "0", self.deb, timeout=240)
        tags = [line for line in result.stdout.splitlines() if re.match(r"^[EWX]: ", line)]
        self.assertEqual((result.returncode, tags), (0, []), result.stdout + result.stderr)
        # The package's own overrides: each with its reason written above it.
        with tempfile.TemporaryDirectory(prefix="flumbarra-deb-") as root:
            self.assertEqual(run("dpkg-deb", "-x", self.deb, root).returncode, 0)
            with open(os.path.join(root, "usr/share/lintian/overrides/flumbarra"), encoding="utf-8") as f:
                lines = f.read().splitlines()
        for i, line in enumerate(lines):
            if line and not line.startswith("#"):
                self.assertTrue(i > 0 and lines[i - 1].startswith("# "), "override without a reason: " + line)

    def test_the_control_fields_changelog_and_licence(self):
        fields = run("dpkg-deb", "-f", self.deb, "Version", "Maintainer", "Description").stdout
        version = re.search(r"^Version: (\S+)$", fields, re.M).group(1)
        # The description's lines as apt shows them: none empty or a stray list separator, all
        # within 80 columns.
        description = fields.split("Description: ", 1)[1].splitlines()
        for line in description:
            self.assertNotIn(line.strip(), ("", ";", "."), description)
            self.assertLessEqual(len(line), 80, line)
        self.assertRegex(fields, r"Maintainer: [^<]+ <[^@<>\s]+@[a-z0-9-]+(\.[a-z0-9-]+)+>")
        with tempfile.TemporaryDirectory(prefix="flumbarra-deb-") as root:
            self.assertEqual(run("dpkg-deb", "-x", self.deb, root).returncode, 0)
            doc = os.path.join(root, "usr/share/doc/flumbarra")
            with gzip.open(os.path.join(doc, "changelog.Debian.gz"), "rt", encoding="utf-8") as f:
                self.assertTrue(f.readline().startswith("flumbarra (%s) " % version))
            with open(os.path.join(doc, "copyright"), encoding="utf-8") as f:
                copyright_text = f.read()
        # The machine-readable form, with the project's licence word for word as LICENSE has it.
        self.assertTrue(copyright_text.startswith(
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
        self.assertRegex(copyright_text, r"\nFiles: \*\nCopyright: 2026 the Flumbarra developers\nLicense: Expat\n")
        with open(os.path.join(SOURCE, "LICENSE"), encoding="utf-8") as f:
            licence = f.read().split("\n\n", 2)[2].split()
        expat = copyright_text.split("\nLicense: Expat\n", 2)[2].split("\n\n", 1)[0]
        self.assertEqual([w for w in expat.split() if w != "."], licence)


if __name__ == "__main__":
    unittest.main(verbosity=2)
