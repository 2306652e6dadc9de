// What the two programs' command lines share: CLI11's parse with --help and --version answered
// as messages, and every error made one line on the terminal that names the program.
#pragma once

#include <string>
#include <string_view>

namespace CLI {
class App;
}

// The outcome of a parse: run, or exit at once with ExitCode after printing Message (to stdout
// for --help and --version with code 0, one line to stderr with code 2 otherwise).
struct TCommandLineOutcome {
    bool Run = false;
    int ExitCode = 0;
    std::string Message;
};

// Parses argv[1..argc) into `app`'s options.
TCommandLineOutcome ParseCommandLine(CLI::App& app, const char* program, int argc, const char* const* argv);

// Error messages quote what was typed, which may hold any byte: control characters are written
// as escapes (\n, \t, \xNN) so that the message stays one line.
std::string OneLine(std::string_view text);

// "program: message" as one line, with exit status 2.
TCommandLineOutcome CommandLineError(const char* program, std::string_view message);
