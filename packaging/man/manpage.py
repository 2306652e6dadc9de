#!/usr/bin/env python3
"""Writes a program's manual page from its own --help, so the page cannot drift from the program.

    manpage.py PROGRAM NAME CHANGELOG EXTRA OUTPUT
    manpage.py --gzip INPUT OUTPUT        (the package's changelog, compressed the same way)

PROGRAM is the built program, NAME its installed name, CHANGELOG the Debian changelog (its
newest entry gives the page's version and date, so the page is the same on every build),
EXTRA a hand-written roff file appended after the sections taken from --help (FILES,
ENVIRONMENT, SEE ALSO: what --help does not say), OUTPUT the page, gzipped at the highest
level with no name or time in the header (as `gzip -9n` would).

The help text is the command-line parser's layout: description lines, "Usage: ...", an
"Options:" list (each entry two spaces in, its text after a wide gap or on the next lines,
indented further), then a footer of plain lines, where "Heading:" begins a section of
indented lines (e.g. "Examples:").
"""
import email.utils
import gzip
import os
import re
import subprocess
import sys

HELP_TIMEOUT_S = 30       # --help answers at once; a hang is a fault, not a slow machine
MAX_HELP_BYTES = 1 << 20  # bound on what is read from the program


def help_text(program):
    # No display: --help must answer without one (the window program parses before opening it).
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    env["LC_ALL"] = "C.UTF-8"
    result = subprocess.run([program, "--help"], stdin=subprocess.DEVNULL, capture_output=True,
                            timeout=HELP_TIMEOUT_S, env=env)
    if result.returncode != 0 or len(result.stdout) > MAX_HELP_BYTES:
        sys.exit("manpage.py: %s --help failed (status %d): %s"
                 % (program, result.returncode, result.stderr.decode(errors="replace")[:2000]))
    return result.stdout.decode("utf-8")


def changelog_version_and_date(path):
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    version = re.match(r"^\S+ \(([^)]+)\)", lines[0])
    trailer = next((line for line in lines if line.startswith(" -- ")), None)
    if not version or trailer is None:
        sys.exit("manpage.py: %s: no entry" % path)
    when = email.utils.parsedate_to_datetime(trailer.split(">", 1)[1].strip())
    upstream = version.group(1).rsplit("-", 1)[0]   # the Debian revision is the package's, not the program's
    return upstream, when.strftime("%Y-%m-%d")


def escape(text, literal=False):
    """Roff text: backslashes kept, a leading dot or quote made plain, and every dash that starts
    an option or a number (or every dash at all, in literal examples) a minus sign so that it can
    be copied; dashes inside words stay hyphens."""
    text = text.replace("\\", "\\e")
    if literal:
        text = text.replace("-", "\\-").replace("'", "\\(aq").replace("`", "\\(ga")
    else:
        # An option or a negative number: every dash in it a minus, and never split at the end of
        # a line (\%); a hyphen inside a word stays.
        text = re.sub(r"(?<![\w\\-])(--?[\w$][\w-]*|-(?=[\s,;)]|$))",
                      lambda m: "\\%" + m.group(0).replace("-", "\\-"), text)
    if text.startswith((".", "'")):
        text = "\\&" + text
    return text


def option_tag(flags):
    """'-o,--output TEXT' -> bold names, italic argument; 'Excludes: ...' and the like are kept
    for the text."""
    notes = ""
    m = re.search(r"\s(Excludes|Needs):\s", flags)
    if m:
        flags, notes = flags[:m.start()], flags[m.start():].strip()
    words = flags.split()
    names = [escape(n, literal=True) for n in words[0].split(",")]
    tag = ", ".join("\\fB%s\\fR" % n for n in names)
    for arg in words[1:]:
        name, eq, default = arg.partition("=")
        tag += " \\fI%s\\fR" % escape(name) + (" (default: %s)" % escape(default) if eq else "")
    return tag, notes


def parse(text, program):
    lines = text.splitlines()
    usage = next(i for i, line in enumerate(lines) if line.startswith("Usage: "))
    description = [line.strip() for line in lines[:usage] if line.strip()]
    synopsis = lines[usage][len("Usage: "):].split()
    options, footer = [], []
    i = usage + 1
    while i < len(lines) and lines[i].strip() != "Options:":
        i += 1
    i += 1
    while i < len(lines):
        line = lines[i]
        if re.match(r"^  -", line):
            parts = re.split(r"\s{2,}", line.strip(), maxsplit=1)
            options.append([parts[0], [parts[1]] if len(parts) > 1 else []])
        elif line.startswith("   ") and options:
            options[-1][1].append(line.strip())
        elif line.strip():
            break
        i += 1
    footer = lines[i:]
    if not description or not options or synopsis[0] != program:
        sys.exit("manpage.py: %s --help is not in the expected layout" % program)
    return description, synopsis, options, footer


def render(program, version, date, description, synopsis, options, footer, extra):
    out = []
    put = out.append
    put('.TH %s 1 %s "%s %s" "User Commands"' % (program.upper(), date, program, version))
    put(".SH NAME")
    # The first sentence (or clause before a colon) of the description, however it is wrapped.
    summary = re.split(r"(?<=[.:;])\s", " ".join(description), maxsplit=1)[0].rstrip(".:;")
    put("%s \\- %s" % (escape(program), escape(summary[:1].lower() + summary[1:])))
    put(".SH SYNOPSIS")
    put(".B %s" % escape(program))
    for word in synopsis[1:]:
        put(escape(word).replace("[", "[\\fI").replace("]", "\\fR]") if word.startswith("[") else escape(word))
    put(".SH DESCRIPTION")
    for line in description:
        put(escape(line))

    # The footer: plain lines belong to the description; "Heading:" starts a section of indented
    # lines, which ends at the next plain line.
    sections = []   # (title, [lines])
    current = None
    paragraph = False   # inside a paragraph of plain lines: the next plain line continues it
    for line in footer:
        if not line.strip():
            paragraph = False
            continue
        if not line.startswith(" ") and line.rstrip().endswith(":") and len(line.split()) <= 3:
            current = (line.strip().rstrip(":").upper(), [])
            sections.append(current)
        elif line.startswith(" ") and current is not None:
            current[1].append(line.strip())
        else:
            if current is not None or not paragraph:
                put(".PP")
            current = None
            put(escape(line.strip()))
        paragraph = bool(line.strip()) and current is None

    put(".SH OPTIONS")
    for flags, text in options:
        tag, notes = option_tag(flags)
        put(".TP")
        put(tag)
        body = " ".join(text)
        put(escape(body))
        if notes:
            put(".br")
            put(escape(notes.replace("Excludes:", "Not with:").replace("Needs:", "Only with:")))
    for title, body in sections:
        put(".SH %s" % escape(title))
        for line in body:
            put(".PP")
            put(".nf")
            put(".RS 4")
            put(escape(line, literal=True))
            put(".RE")
            put(".fi")
    out.append(extra.rstrip("\n"))
    return "\n".join(line for line in out if line != "") + "\n"


def write_gzip(data, output):
    """As `gzip -9n`: highest level, no file name or time in the header; replaced whole."""
    tmp = output + ".tmp"
    with open(tmp, "wb") as raw, gzip.GzipFile(filename="", mode="wb", fileobj=raw, compresslevel=9, mtime=0) as gz:
        gz.write(data)
    os.replace(tmp, output)


def main():
    if sys.argv[1] == "--gzip":
        with open(sys.argv[2], "rb") as f:
            write_gzip(f.read(), sys.argv[3])
        return
    program_path, program, changelog, extra_path, output = sys.argv[1:6]
    version, date = changelog_version_and_date(changelog)
    with open(extra_path, encoding="utf-8") as f:
        extra = f.read()
    page = render(program, version, date, *parse(help_text(program_path), program), extra)
    write_gzip(page.encode("utf-8"), output)


if __name__ == "__main__":
    main()
