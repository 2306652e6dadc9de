/*
 * Declares the window's options on a CLI11 app, has ParseCommandLine run the parse, and turns the
 * outcome into a TWindowCommand.
 */
#include "window_options.h"

#include <CLI/CLI.hpp>

#include "command_line.h"

namespace {

constexpr const char* kProgram = "flumbarra";

}  // namespace

TWindowCommand ParseWindowCommand(int argc, const char* const* argv) {
    CLI::App app{"Composes endless music from a seed and plays it live in a window.", kProgram};
    app.set_version_flag("--version", FLUMBARRA_VERSION);
    app.footer(
        "Without --seed the window first asks for the seed.\n"
        "Display and scaling come from the environment (DISPLAY, WAYLAND_DISPLAY, QT_QPA_PLATFORM,\n"
        "QT_SCALE_FACTOR). flumbarra-render plays or renders the same music without a window.");

    TWindowCommand command;
    // CLI11 writes into this string by reference during the parse, so it must outlive that call.
    // As plain text, $2A passes through unconverted.
    std::string seedText;
    auto* seed = app.add_option("--seed", seedText,
                                "seed, as typed at the seed prompt (e.g. 42, +42, $2A, 0x2A, -1); the prompt "
                                "is then not shown");
    const TCommandLineOutcome parsed = ParseCommandLine(app, kProgram, argc, argv);
    command.ExitCode = parsed.ExitCode;
    command.Message = parsed.Message;
    // Run is still false here, so the caller gets only the exit code and message.
    if (!parsed.Run) return command;
    // Tests whether the option was given; otherwise SeedText stays nullopt.
    if (*seed) command.Options.SeedText = seedText;
    command.Run = true;
    return command;
}
