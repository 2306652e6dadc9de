// Command line of flumbarra-render: what to render and where to put it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio_format.h"
#include "fractal_composer.h"
#include "session_record.h"


struct TRenderOptions {
    std::string SeedText;                 // as typed
    int32_t Seed = 0;                     // its value
    TComposerSettings Settings;           // 5,3,2 and 3 unless given
    std::optional<int64_t> Frames;        // none: endless (live play only)
    std::vector<TRestartRequest> Restarts;  // ticks strictly increasing; at most 1000 --restart options
    std::vector<TFadeSpan> Fades;           // --session: the record's sleep fades
    std::vector<TSessionGap> Gaps;        // --session: where the output was lost; skipped frames are left out
    TAudioFormat Format = TAudioFormat::Wav;
    TAudioFileOptions FileOptions;        // the lossy formats' quality
    std::string Output;                   // file path, "-" for standard output, empty for none
    bool Quiet = false;
    bool Play = false;                    // play live instead of writing
    std::string RecordSession;            // with Play: keep a session record here
    int32_t Threads = 0;                  // render threads; 0 = all cores
    std::string Picture;                  // --picture: a PNG of the piece to write instead of sound
    std::string Device;                   // --play's output: a sink's name or part of it; "" = default
    bool ListDevices = false;             // list the outputs instead of rendering
    std::optional<int64_t> SleepEnd;      // sleep timer: fade out over the last 30 s, end at this frame
};

// The outcome of parsing: run with Options, or exit at once with ExitCode after printing
// Message (to stdout for --help/--version with code 0, to stderr otherwise).
struct TRenderCommand {
    bool Run = false;
    int ExitCode = 0;
    std::string Message;
    TRenderOptions Options;
};

TRenderCommand ParseRenderCommand(int argc, const char* const* argv);

// The pieces with rules of their own, each returning an error text on failure.
// "A,B,C": the three harmonic settings, each 1..11.
std::optional<std::string> ParseHarmonics(std::string_view text, TComposerSettings& settings);
// "TICK:A,B,C,N": a restart; TICK >= 0, A..C 1..11, N 1..4.
std::optional<std::string> ParseRestart(std::string_view text, TRestartRequest& restart);
// The one reading of every whole-number option (the seed keeps the seed prompt's rules): a
// whole number within [min, max] in decimal digits only, leading zeros meaning nothing (010 is
// ten). No hexadecimal, no '+', no spaces, no empty text; a leading '-' only where min < 0.
std::optional<int64_t> ParseBoundedInt(std::string_view text, int64_t min, int64_t max);
// --seconds: decimal digits with an optional fraction after a point ("1.5", ".5", "2."), the
// whole part read as above, as frames rounded to the nearest. None when not such a text or
// above 10^12 frames.
std::optional<int64_t> ParseSecondsAsFrames(std::string_view text);
