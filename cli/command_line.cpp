/*
 * Turns the exceptions CLI11 throws into a returned outcome, leaving printing and exiting to the
 * caller. Parse errors pass through CommandLineError, which escapes the message but puts the
 * program name in as given.
 */
#include "command_line.h"

#include <CLI/CLI.hpp>
#include <vector>

TCommandLineOutcome ParseCommandLine(CLI::App& app, const char* program, int argc, const char* const* argv) {
    TCommandLineOutcome outcome;
    try {
        std::vector<std::string> args;   // CLI11 takes them last first
        // Skips argv[0]: "prog a b" becomes {b, a}.
        for (int i = argc - 1; i > 0; --i) args.emplace_back(argv[i]);
        app.parse(args);
    } catch (const CLI::CallForHelp&) {
        outcome.Message = app.help();
        return outcome;
    } catch (const CLI::CallForVersion& e) {
        outcome.Message = std::string(program) + " " + e.what();
        return outcome;
    } catch (const CLI::ParseError& e) {
        return CommandLineError(program, std::string(e.what()) + " (see --help)");
    }
    outcome.Run = true;
    return outcome;
}

std::string OneLine(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // Unsigned, so bytes from 0x80 up pass unchanged; as negative chars they would fail the
        // 0x20 test and index kHex out of range.
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c != 0x7F) out += ch;
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else {
            out += "\\x";
            // High digit first: 0x1B gives 1, then B.
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

TCommandLineOutcome CommandLineError(const char* program, std::string_view message) {
    TCommandLineOutcome outcome;
    outcome.ExitCode = 2;
    outcome.Message = std::string(program) + ": " + OneLine(message);
    return outcome;
}
