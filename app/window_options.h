// The window's command line: --help and --version answer at once (no display needed); --seed
// TEXT takes the place of the seed prompt's answer. Qt's own options are given through its
// environment variables (DISPLAY, QT_QPA_PLATFORM, QT_SCALE_FACTOR, ...).
#pragma once

#include <optional>
#include <string>

struct TWindowOptions {
    std::optional<std::string> SeedText;   // as typed; converted by the prompt's rules, errors in its box
};

// The outcome of parsing: open the window with Options, or exit at once with ExitCode after
// printing Message (to stdout for --help/--version with code 0, one line to stderr otherwise).
struct TWindowCommand {
    bool Run = false;
    int ExitCode = 0;
    std::string Message;
    TWindowOptions Options;
};

TWindowCommand ParseWindowCommand(int argc, const char* const* argv);
