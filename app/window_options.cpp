#include "window_options.h"

#include <CLI/CLI.hpp>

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
    std::string seedText;
    auto* seed = app.add_option("--seed", seedText,
                                "seed, as typed at the seed prompt (e.g. 42, +42, $2A, 0x2A, -1); the prompt "
                                "is then not shown");
    try {
        std::vector<std::string> args;
        for (int i = argc - 1; i > 0; --i) args.emplace_back(argv[i]);
        app.parse(args);
    } catch (const CLI::CallForHelp&) {
        command.Message = app.help();
        return command;
    } catch (const CLI::CallForVersion& e) {
        command.Message = std::string(kProgram) + " " + e.what();
        return command;
    } catch (const CLI::ParseError& e) {
        command.ExitCode = 2;
        std::string line = std::string(kProgram) + ": " + e.what() + " (see --help)";
        for (char& c : line)
            if (static_cast<unsigned char>(c) < 0x20) c = ' ';   // one line on the terminal
        command.Message = line;
        return command;
    }
    if (*seed) command.Options.SeedText = seedText;
    command.Run = true;
    return command;
}
