/*
 * Turns argv into a TRenderCommand: options ready to run, or an exit code and a message. CLI11
 * collects the numeric options as plain text, and the parsers here then apply the formats and
 * ranges. ParseRenderCommand settles the piece first (from a session record or a seed), then
 * length, quality, threads and sleep timer, and last the destination. That order matters: a given
 * length replaces the record's, the sleep timer can shorten it, and the destination checks need
 * the final length. The first error found ends the parse through Fail.
 */
#include "render_options.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cmath>
#include <sstream>

#include "command_line.h"
#include "seed_text.h"
#include "startup.h"

namespace {

constexpr const char* kProgram = "flumbarra-render";
constexpr const char* kVersion = FLUMBARRA_VERSION;
// Longest render accepted: 10^12 frames (about 259 days) keeps every count far from overflow.
constexpr int64_t kMaxFrames = 1'000'000'000'000;
// Every scheduled restart's piece is composed before rendering starts, about 86 KB each; a
// session record takes as many.
constexpr size_t kMaxRestarts = kMaxRecordRestarts;

// Keeps empty parts, so "1,,2" gives three and an empty text gives one; the callers' count and
// number checks then refuse them. The parts are views into text and must not outlive it.
std::vector<std::string_view> SplitList(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    size_t begin = 0;
    while (true) {
        const size_t end = text.find(separator, begin);
        // For the last part end is npos, which makes the length huge; substr cuts it off at the
        // end of the text.
        parts.push_back(text.substr(begin, end - begin));
        if (end == std::string_view::npos) return parts;
        begin = end + 1;
    }
}

// Reads "A,B,C[,N]" into settings; count is 3 or 4.
std::optional<std::string> ParseSettingsList(std::string_view text, size_t count, TComposerSettings& s) {
    const auto parts = SplitList(text, ',');
    if (parts.size() != count) {
        return "expected " + std::to_string(count) + " comma-separated numbers, got '" + std::string(text) + "'";
    }
    for (size_t i = 0; i < count; ++i) {
        // The first three positions are harmonics and a fourth, present only when count is 4, is
        // the chorus. "5,3,2,1" sets Harmonics to 5, 3, 2 and Chorus to 1.
        const bool chorus = i == 3;
        const int64_t lo = chorus ? kMinChorus : kMinHarmonics;
        const int64_t hi = chorus ? kMaxChorus : kMaxHarmonics;
        const auto value = ParseBoundedInt(parts[i], lo, hi);
        if (!value) {
            return std::string(chorus ? "chorus" : "harmonics") + " setting '" + std::string(parts[i]) +
                   "' is not a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
        }
        // Values are stored as they are read, so an error at a later position leaves the earlier
        // ones changed. Callers must drop the settings when an error comes back.
        if (chorus) s.Chorus = static_cast<int32_t>(*value);
        else s.Harmonics[i] = static_cast<int32_t>(*value);
    }
    return std::nullopt;
}

// Run keeps its default of false, so the caller exits with this code and message. Options is left
// at its defaults, and nothing parsed so far is handed on.
TRenderCommand Fail(std::string message) {
    TRenderCommand c;
    const TCommandLineOutcome error = CommandLineError(kProgram, message);
    c.ExitCode = error.ExitCode;
    c.Message = error.Message;
    return c;
}

}  // namespace

std::optional<int64_t> ParseBoundedInt(std::string_view text, int64_t min, int64_t max) {
    bool negative = false;
    // The sign is taken off only where the range reaches below zero. Elsewhere the '-' stays in
    // the text and fails the digit check.
    if (min < 0 && !text.empty() && text[0] == '-') {
        negative = true;
        text.remove_prefix(1);
    }
    // Eighteen digits, leading zeros included, stay below 10^18 and so fit in int64_t, which lets
    // the loop below do without an overflow test. A lone "-" is empty by now and is refused here.
    if (text.empty() || text.size() > 18) return std::nullopt;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (negative) value = -value;
    if (value < min || value > max) return std::nullopt;
    return value;
}

// Checks the text by hand before strtod sees it, because strtod alone would also take signs,
// exponents, hexadecimal, "inf" and leading spaces.
std::optional<int64_t> ParseSecondsAsFrames(std::string_view text) {
    // Decimal digits with an optional fraction; the whole part follows the whole-number rules.
    const size_t dot = text.find('.');
    const std::string_view whole = text.substr(0, dot);
    const std::string_view fraction = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
    // Either side of the point may be missing, as in ".5" or "2.", but not both: this refuses "."
    // and the empty text.
    if (whole.empty() && fraction.empty()) return std::nullopt;
    // Bounding the whole part also keeps the product below far from overflow.
    if (!whole.empty() && !ParseBoundedInt(whole, 0, kMaxFrames / kAppSampleRate)) return std::nullopt;
    if (fraction.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    const double seconds = std::strtod(std::string(text).c_str(), nullptr);
    // The fraction can still pass the limit. At 44100 frames a second, 22675736 whole seconds are
    // 999,999,957,600 frames and fit, while 22675736.97 comes to 1,000,000,000,377 and is refused.
    if (seconds * kAppSampleRate > kMaxFrames) return std::nullopt;
    // At 44100 frames a second "1.5" gives 66150. A tiny value such as "0.00001" rounds to 0
    // frames, which is a valid length.
    return std::llround(seconds * kAppSampleRate);
}

std::optional<std::string> ParseHarmonics(std::string_view text, TComposerSettings& settings) {
    return ParseSettingsList(text, 3, settings);
}

std::optional<std::string> ParseRestart(std::string_view text, TRestartRequest& restart) {
    // Splits at the first colon: "100:5,3,2,1" gives tick 100 and the list "5,3,2,1". A second
    // colon ends up inside a setting and fails its digit check.
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        return "restart '" + std::string(text) + "' is not of the form TICK:A,B,C,N";
    }
    const auto tick = ParseBoundedInt(text.substr(0, colon), 0, kMaxFrames);
    if (!tick) return "restart tick '" + std::string(text.substr(0, colon)) + "' is not a whole number of 0 or more";
    // The tick is stored before the settings are checked, so restart is only meaningful when no
    // error is returned.
    restart.Tick = *tick;
    if (auto error = ParseSettingsList(text.substr(colon + 1), 4, restart.Settings)) {
        return "restart '" + std::string(text) + "': " + *error;
    }
    return std::nullopt;
}

// The seed, the settings and the restarts as given on the command line.
static std::optional<std::string> ParseSeedAndSettings(const std::string& seedText, const std::string& harmonics,
                                                       const std::string& chorusText,
                                                       const std::vector<std::string>& restarts, TRenderOptions& o) {
    o.SeedText = seedText;
    // A record keeps the seed as typed, and reads no longer a text back.
    if (seedText.size() > kMaxRecordText)
        return "seed text of more than " + std::to_string(kMaxRecordText) + " bytes: " + QuotedForError(seedText);
    const auto seed = ParseWholeNumber(seedText);
    if (!seed) return "seed " + NotAWholeNumberMessage(seedText);
    o.Seed = *seed;

    if (auto error = ParseHarmonics(harmonics, o.Settings)) return error;
    const auto chorus = ParseBoundedInt(chorusText, kMinChorus, kMaxChorus);
    if (!chorus) return "--chorus '" + chorusText + "' is not a whole number from 1 to 4";
    o.Settings.Chorus = static_cast<int32_t>(*chorus);

    // The count is checked before any restart is parsed, so an overlong list is refused whatever
    // its entries hold.
    if (restarts.size() > kMaxRestarts) {
        return "at most " + std::to_string(kMaxRestarts) + " --restart options, not " + std::to_string(restarts.size());
    }
    for (const std::string& text : restarts) {
        TRestartRequest r;
        if (auto error = ParseRestart(text, r)) return error;
        // An equal tick is refused too, so each tick has at most one restart: 100 then 200 passes,
        // 100 then 100 does not. This keeps the strictly increasing order that TRenderOptions
        // promises.
        if (!o.Restarts.empty() && r.Tick <= o.Restarts.back().Tick) {
            return "restart ticks must increase: " + std::to_string(r.Tick) + " comes after " +
                   std::to_string(o.Restarts.back().Tick);
        }
        o.Restarts.push_back(r);
    }
    return std::nullopt;
}

TRenderCommand ParseRenderCommand(int argc, const char* const* argv) {
    CLI::App app{"Plays or writes the music Flumbarra plays for a seed or a saved session: live on the sound output "
                 "(--play), to a WAV, FLAC, Ogg Vorbis, Opus, MP3 or raw file or standard output, or as a picture "
                 "of the score (--picture).",
                 kProgram};
    app.set_version_flag("--version", kVersion);
    app.footer(
        "Examples:\n"
        "  flumbarra-render --seed 42 --seconds 60 -o seed42.wav\n"
        "  flumbarra-render --seed '$2A' --harmonics 11,11,11 --chorus 4 --loops 1 -o piece.flac\n"
        "  flumbarra-render --seed=-1 --frames 441000 --restart 100:5,3,2,1 --format raw -o - | aplay -f cd\n"
        "  flumbarra-render --session ~/.local/share/flumbarra/sessions/2026-01-31_20-15-00.json -o heard.flac\n"
        "Bad input exits with status 2 and leaves no file behind.");

    // The defaults are texts as well, so options left out go through the same parsers as typed
    // ones.
    std::string seedText, harmonics = "5,3,2", format, output, sessionFile;
    std::string chorusText = "3";
    std::string framesText, secondsText, loopsText, threadsText, qualityText;
    std::vector<std::string> restarts;
    TRenderCommand command;
    // CLI11 writes some options straight into the command through this reference, so they are
    // already in place when the checks below run.
    TRenderOptions& o = command.Options;

    auto* seedOption = app.add_option("--seed", seedText,
                                      "whole number the generator is seeded with, as typed at the seed prompt "
                                      "(decimal, or hexadecimal after $, x or 0x; e.g. 42, +42, $2A, -1)");
    auto* harmonicsOption =
        app.add_option("--harmonics", harmonics, "largest harmonic multiplier choice at branching levels 1,2,3 (1..11 each)")
            ->capture_default_str();
    auto* chorusOption = app.add_option("--chorus", chorusText, "chorus voices per note (1..4)")->capture_default_str();
    auto* sessionOption = app.add_option(
        "--session", sessionFile,
        "a session record: render (or --play) exactly what was heard, its seed, settings and restarts, for its "
        "length unless one is given");
    // A record brings its own seed, settings and restarts. Excluding these options makes giving
    // both an error, where otherwise the typed ones would be ignored.
    seedOption->excludes(sessionOption);
    harmonicsOption->excludes(sessionOption);
    chorusOption->excludes(sessionOption);
    auto* frames = app.add_option("--frames", framesText, "length in frames (44100 a second)");
    auto* seconds = app.add_option("--seconds", secondsText, "length in seconds (may be fractional)");
    auto* loops = app.add_option("--loops", loopsText, "length in whole passes of the grid (30,097,408 frames each)");
    // excludes returns the option it was called on, so this line bars --frames with either of the
    // others. The next line covers the remaining pair, leaving at most one length option.
    frames->excludes(seconds)->excludes(loops);
    seconds->excludes(loops);
    app.add_option("--restart", restarts,
                   "TICK:A,B,C,N - just before tick TICK (from 0) restart with harmonics A,B,C and chorus N; "
                   "repeatable, ticks increasing")
        ->excludes(sessionOption);
    app.add_option("--record-session", o.RecordSession,
                   "with --play: keep a session record of what is played in this file (updated as it plays)");
    app.add_option("--format", format, AudioFormatNameList() + " (default: from the file's extension; raw for -o -)");
    app.add_option("--quality", qualityText,
                   "ogg, opus and mp3: 0 (smallest file) to 10 (best sound); default 5");
    app.add_option("-o,--output", output, "output file, or - for raw samples on standard output");
    app.add_option("--threads", threadsText, "render threads (default: all cores)");
    app.add_flag("--quiet", o.Quiet, "no progress line");
    app.add_flag("--play", o.Play, "play through the default audio output instead of writing a file");
    app.add_option("--picture", o.Picture,
                   "draw one whole loop of the piece (the one playing after the restarts) as a PNG score "
                   "instead of rendering sound");
    app.add_flag("--list-devices", o.ListDevices, "list the audio outputs (the default marked with *) and exit");
    app.add_option("--device", o.Device, "--play's output: a name from --list-devices, or a unique part of it");
    std::string sleepText, sleepSecondsText;
    app.add_option("--sleep", sleepText,
                                 "sleep timer: fade out over the last 30 s and end after MINUTES (1..10000); "
                                 "a file render writes the same fade");
    // The same in seconds, for tests: not in the help.
    app.add_option("--sleep-test-seconds", sleepSecondsText)->group("");

    // Run is false for --help and --version as well as for bad usage; the exit code and message
    // tell them apart.
    const TCommandLineOutcome parsed = ParseCommandLine(app, kProgram, argc, argv);
    if (!parsed.Run) {
        command.ExitCode = parsed.ExitCode;
        command.Message = parsed.Message;
        return command;
    }

    // Given with nothing after it, an option is an error, never taken as left out.
    for (const char* name : {"--seed", "--harmonics", "--chorus", "--frames", "--seconds", "--loops", "--restart",
                             "--format", "--output", "--threads", "--sleep", "--sleep-test-seconds", "--device",
                             "--session", "--record-session", "--quality", "--picture"}) {
        // The code below takes an empty text to mean that the option was left out, which holds
        // only because this loop has refused empty values. --restart can have several results, so
        // each is looked at.
        for (const std::string& value : app.get_option(name)->results()) {
            if (value.empty()) return Fail(std::string(name == std::string("--output") ? "-o" : name) + " needs a value");
        }
    }

    // Listing needs no seed, length or output, so it returns before those are asked for.
    if (o.ListDevices) {
        command.Run = true;
        return command;
    }
    if (!o.Device.empty() && !o.Play) return Fail("--device chooses the output of --play");
    if (!o.RecordSession.empty() && !o.Play) return Fail("--record-session keeps a record of --play; add --play");
    if (o.RecordSession == "-") return Fail("--record-session keeps the record in a file: give it a file name");
    if (!sessionFile.empty()) {
        TSessionReadResult read = ReadSessionRecord(sessionFile);
        if (!read.Record) return Fail(read.Error);
        o.SeedText = read.Record->SeedText;
        o.Seed = read.Record->Seed;
        o.Settings = read.Record->Settings;
        o.Restarts = std::move(read.Record->Restarts);
        o.Fades = std::move(read.Record->Fades);
        o.Gaps = std::move(read.Record->Gaps);
        // The heard length is only a starting value: a length option below replaces it and the
        // sleep timer may shorten it. It also lets a session be rendered to a file with no length
        // given.
        o.Frames = HeardFrames(*read.Record);
    } else if (seedOption->count() == 0) {
        return Fail("give a seed with --seed, or a session record with --session (see --help)");
    } else if (auto error = ParseSeedAndSettings(seedText, harmonics, chorusText, restarts, o)) {
        return Fail(*error);
    }

    if (!framesText.empty()) {
        o.Frames = ParseBoundedInt(framesText, 0, kMaxFrames);
        if (!o.Frames) return Fail("--frames '" + framesText + "' is not a whole number from 0 to 10^12");
    } else if (!secondsText.empty()) {
        o.Frames = ParseSecondsAsFrames(secondsText);
        if (!o.Frames) {
            return Fail("--seconds '" + secondsText + "' is not a number of seconds from 0 to about 2.2e7 "
                        "(digits, with an optional fraction after a point)");
        }
    } else if (!loopsText.empty()) {
        // Dividing the limit keeps the product within kMaxFrames: with passes of 30,097,408
        // frames, 33225 of them make 999,986,380,800.
        const auto n = ParseBoundedInt(loopsText, 0, kMaxFrames / kGridLoopFrames);
        if (!n) return Fail("--loops '" + loopsText + "' is not a whole number from 0 to 33225");
        o.Frames = *n * kGridLoopFrames;
    }

    if (!qualityText.empty()) {
        const auto q = ParseBoundedInt(qualityText, 0, 10);
        if (!q) return Fail("--quality '" + qualityText + "' is not a whole number from 0 to 10");
        o.FileOptions.Quality = static_cast<int>(*q);
    }

    if (!threadsText.empty()) {
        const auto n = ParseBoundedInt(threadsText, 1, 256);
        if (!n) return Fail("--threads '" + threadsText + "' is not a whole number from 1 to 256");
        o.Threads = static_cast<int32_t>(*n);
    }

    if (!sleepText.empty() && !sleepSecondsText.empty()) return Fail("give --sleep or --sleep-test-seconds, not both");
    if (!sleepText.empty()) {
        const auto minutes = ParseBoundedInt(sleepText, 1, 10000);
        if (!minutes) return Fail("--sleep '" + sleepText + "' is not a whole number of minutes from 1 to 10000");
        // minutes is 64-bit and comes first, so the whole product is computed in 64 bits. At 44100
        // frames a second one minute gives 2,646,000.
        o.SleepEnd = *minutes * 60 * kAppSampleRate;
    } else if (!sleepSecondsText.empty()) {
        char* end = nullptr;
        const double s = std::strtod(sleepSecondsText.c_str(), &end);
        // The end pointer catches texts with no number or with something after it. Writing !(s >
        // 0) rather than s <= 0 also refuses NaN, for which every ordered comparison is false, and
        // the upper bound refuses infinity.
        if (end == sleepSecondsText.c_str() || *end != '\0' || !(s > 0) || s > 1e6)
            return Fail("--sleep-test-seconds '" + sleepSecondsText + "' is not a number of seconds above 0");
        o.SleepEnd = std::llround(s * kAppSampleRate);
    }
    // The sleep timer's end is the end of the music, unless a length ends it sooner.
    if (o.SleepEnd) o.Frames = std::min(o.Frames.value_or(*o.SleepEnd), *o.SleepEnd);

    o.Output = output;
    if (!o.Picture.empty()) {
        // The texts are tested rather than o.Frames, because a session record or the sleep timer
        // may have set that without a length option being typed.
        const bool lengthGiven = !framesText.empty() || !secondsText.empty() || !loopsText.empty();
        if (o.Play || !output.empty() || !format.empty() || lengthGiven) {
            return Fail("--picture draws the piece and renders no sound: leave out --play, -o, --format and the length");
        }
        if (o.Picture == "-") return Fail("--picture writes a PNG file: give it a file name");
        command.Run = true;
        return command;
    }
    // Live play returns before the length check below, so Frames may stay empty here, meaning
    // endless play.
    if (o.Play) {
        if (!output.empty() || !format.empty()) return Fail("--play writes no file: leave out -o and --format");
        command.Run = true;
        return command;
    }
    // A file or pipe must end somewhere. By now Frames may come from a length option, the session
    // record or the sleep timer.
    if (!o.Frames) return Fail("give a length: --frames, --seconds or --loops (see --help)");

    std::optional<TAudioFormat> chosen;
    if (!format.empty()) {
        chosen = AudioFormatFromName(format);
        if (!chosen) return Fail("unknown --format '" + format + "': use " + AudioFormatNameList());
    }
    if (output.empty()) {
        // An empty optional also differs from Raw, so leaving out both -o and --format ends here.
        // Only an explicit --format raw may go to standard output without -o.
        if (chosen != TAudioFormat::Raw) return Fail("give an output file with -o FILE (or -o - for raw samples on standard output)");
        o.Output = "-";
    } else if (output == "-") {
        if (chosen && chosen != TAudioFormat::Raw) return Fail("standard output takes raw samples only: use --format raw or a file name");
        // "-" has no extension to go by, so raw is filled in when --format was left out.
        chosen = TAudioFormat::Raw;
    } else if (!chosen) {
        // The extension is consulted only when --format was not given, so an explicit format wins
        // over the file's name.
        chosen = AudioFormatFromPath(output);
        if (!chosen) return Fail("cannot tell the format of '" + output + "' from its extension: use --format " + AudioFormatNameList());
    }
    o.Format = *chosen;
    // A WAV file's sizes are 32-bit: refuse lengths it cannot hold before writing anything.
    if (o.Format == TAudioFormat::Wav && *o.Frames * 4 > 0xFFFFFFFFll - 64) {
        // At 4 bytes a frame, with 64 bytes kept back from the 32-bit limit, the longest length
        // accepted is 1,073,741,807 frames. The test cannot overflow, as Frames is 64-bit and at
        // most 10^12 when typed.
        return Fail("a WAV file holds at most about 6.7 hours; use FLAC or raw for longer renders");
    }
    command.Run = true;
    return command;
}
