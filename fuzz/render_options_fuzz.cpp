// Fuzz target for flumbarra-render's argument parsers. The first input byte picks the parser:
//   0: ParseBoundedInt on the rest, with bounds from the next bytes, against a plain model;
//   1: ParseHarmonics on the rest;
//   2: ParseRestart on the rest;
//   otherwise: ParseRenderCommand on the rest split at NUL bytes into argv.
// Besides "no crash, no undefined behaviour", every outcome must keep the parsers' promises:
// values within bounds, exit codes 0 or 2, one-line messages for the user, consistent options.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "render_options.h"
#include "seed_text.h"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "broken promise: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

bool SettingsWithinBounds(const TComposerSettings& s) {
    for (int32_t h : s.Harmonics) {
        if (h < kMinHarmonics || h > kMaxHarmonics) return false;
    }
    return s.Chorus >= kMinChorus && s.Chorus <= kMaxChorus;
}

bool OneLine(const std::string& message) {
    for (char c : message) {
        if (c == '\n' || c == '\r') return false;
    }
    return !message.empty();
}

// An optional '-', then 1..18 characters that are all decimal digits; the value lies in bounds.
std::optional<int64_t> ModelBoundedInt(std::string_view t, int64_t min, int64_t max) {
    const bool minus = !t.empty() && t.front() == '-';
    if (minus) t.remove_prefix(1);
    if (t.empty() || t.size() > 18) return std::nullopt;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    const int64_t value = (minus ? -1 : 1) * std::stoll(std::string(t));
    if (value < min || value > max) return std::nullopt;
    return value;
}

void CheckBoundedInt(std::string_view rest) {
    // Bounds: two signed 32-bit numbers from the first 8 bytes, widened so the full 64-bit range
    // of values the parser can produce (up to 18 digits) falls on both sides of them.
    if (rest.size() < 8) return;
    int64_t bounds[2];
    for (int k = 0; k < 2; ++k) {
        uint32_t bits = 0;
        for (int i = 0; i < 4; ++i) bits = bits << 8 | static_cast<uint8_t>(rest[4 * k + i]);
        bounds[k] = static_cast<int64_t>(static_cast<int32_t>(bits)) * 1'000'000'000LL;
    }
    rest.remove_prefix(8);
    const auto parsed = ParseBoundedInt(rest, bounds[0], bounds[1]);
    if (parsed != ModelBoundedInt(rest, bounds[0], bounds[1])) Fail("ParseBoundedInt disagrees with the model", rest);
    if (parsed && (*parsed < bounds[0] || *parsed > bounds[1])) Fail("ParseBoundedInt out of bounds", rest);
}

void CheckHarmonics(std::string_view rest) {
    TComposerSettings s;
    const auto error = ParseHarmonics(rest, s);
    if (error) {
        if (error->empty()) Fail("ParseHarmonics fails without a reason", rest);
        return;
    }
    if (!SettingsWithinBounds(s)) Fail("ParseHarmonics accepted a setting out of bounds", rest);
    // What was accepted reads back the same when written plainly.
    TComposerSettings again;
    const std::string plain = std::to_string(s.Harmonics[0]) + "," + std::to_string(s.Harmonics[1]) + "," +
                              std::to_string(s.Harmonics[2]);
    if (ParseHarmonics(plain, again) || again.Harmonics[0] != s.Harmonics[0] ||
        again.Harmonics[1] != s.Harmonics[1] || again.Harmonics[2] != s.Harmonics[2]) {
        Fail("ParseHarmonics does not read its own result back", plain);
    }
}

void CheckRestart(std::string_view rest) {
    TRestartRequest r;
    const auto error = ParseRestart(rest, r);
    if (error) {
        if (error->empty()) Fail("ParseRestart fails without a reason", rest);
        return;
    }
    if (r.Tick < 0 || !SettingsWithinBounds(r.Settings)) Fail("ParseRestart accepted a value out of bounds", rest);
}

void CheckCommand(std::string_view rest) {
    std::vector<std::string> args{"flumbarra-render"};
    size_t begin = 0;
    while (begin <= rest.size() && args.size() < 64) {
        size_t end = rest.find('\0', begin);
        if (end == std::string_view::npos) end = rest.size();
        args.emplace_back(rest.substr(begin, end - begin));
        begin = end + 1;
    }
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    const TRenderCommand c = ParseRenderCommand(static_cast<int>(argv.size()), argv.data());

    if (c.Run) {
        if (c.ExitCode != 0) Fail("runnable command with a non-zero exit code");
        const TRenderOptions& o = c.Options;
        const auto seed = ParseWholeNumber(o.SeedText);
        if (!seed || *seed != o.Seed) Fail("seed value does not match its text", o.SeedText);
        if (!SettingsWithinBounds(o.Settings)) Fail("settings out of bounds");
        for (size_t i = 0; i < o.Restarts.size(); ++i) {
            if (!SettingsWithinBounds(o.Restarts[i].Settings) || o.Restarts[i].Tick < 0) Fail("restart out of bounds");
            if (i > 0 && o.Restarts[i].Tick <= o.Restarts[i - 1].Tick) Fail("restart ticks do not increase");
        }
        if (o.Frames && (*o.Frames < 0 || *o.Frames > 1'000'000'000'000)) Fail("length out of bounds");
        if (o.Threads < 0 || o.Threads > 256) Fail("thread count out of bounds");
        if (o.Play) {
            if (!o.Output.empty()) Fail("--play with an output");
        } else {
            if (!o.Frames) Fail("a file render without a length");
            if (o.Output.empty()) Fail("a file render without an output");
            if (o.Output == "-" && o.Format != TAudioFormat::Raw) Fail("standard output in a file format");
            if (o.Format == TAudioFormat::Wav && *o.Frames * 4 > 0xFFFFFFFFll - 64) Fail("WAV too long");
        }
        return;
    }
    if (c.ExitCode == 0) {
        if (c.Message.empty()) Fail("help or version without a text");
        return;
    }
    if (c.ExitCode != 2) Fail("exit code other than 0 and 2");
    if (!OneLine(c.Message)) Fail("error message is not one line", c.Message);
    if (c.Message.rfind("flumbarra-render: ", 0) != 0) Fail("error message without the program's name", c.Message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0]) {
        case 0: CheckBoundedInt(rest); break;
        case 1: CheckHarmonics(rest); break;
        case 2: CheckRestart(rest); break;
        default: CheckCommand(rest); break;
    }
    return 0;
}
