// The record of one listening session: enough to render again, bit for bit, what came out of
// the speakers. A small versioned JSON text; reading it checks every field and names the first
// thing wrong, writing it goes through a temporary file renamed into place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fractal_composer.h"
#include "gain_ramp.h"

constexpr int32_t kSessionFormatVersion = 1;
// Largest tick and frame count a record may hold: 10^12 frames (about 259 days) keeps every
// count far from overflow, as the renderer's own lengths do.
constexpr int64_t kMaxSessionFrames = 1'000'000'000'000;
constexpr int64_t kMaxSessionTick = kMaxSessionFrames;

// A restart: just before tick Tick (counted from 0 at the start of the sound) is mixed, the
// piece composed with Settings replaces the one in the grid. Superseded lists the restarts
// composed before it and replaced while on offer (two clicks within one tick): they drew from
// the generator, so a replay composes them too, in order.
struct TRestartRequest {
    int64_t Tick = 0;
    TComposerSettings Settings;
    std::vector<TComposerSettings> Superseded;
};

// A stretch where the output was lost (the sound server or the device went away): after
// Heard frames had been heard, nothing was heard for Seconds, then the piece went on Skipped
// frames further than where it was lost (0 when the output joined exactly). Heard counts what
// was heard, so earlier gaps' skipped frames are not in it.
struct TSessionGap {
    int64_t Heard = 0;
    double Seconds = 0;     // for the listener; changes no sample
    int64_t Skipped = 0;    // rendered, never heard: a replay renders and drops them
};

struct TSessionRecord {
    int32_t Version = kSessionFormatVersion;
    std::string Program;                    // the program and its version that heard it
    std::string SeedText;                   // as typed at the prompt
    int32_t Seed = 0;                       // its value
    TComposerSettings Settings;             // at the start of the sound
    std::vector<TRestartRequest> Restarts;  // ticks strictly increasing
    int64_t Frames = 0;                     // frames handed to the audio device so far
    std::vector<TFadeSpan> Fades;           // the sleep timer's fades as heard, in order, apart
    std::vector<TSessionGap> Gaps;          // in order; an absent list in the file: none
};

// Frames heard: those handed out less every gap's skipped ones.
int64_t HeardFrames(const TSessionRecord& record);

// "flumbarra <version>" of this build.
std::string SessionProgramName();

// The record as JSON text ("version" first), one field a line, ending in a newline.
std::string SessionRecordText(const TSessionRecord& record);

// The outcome of reading a record: the record, or one line naming the first thing wrong.
struct TSessionReadResult {
    std::optional<TSessionRecord> Record;
    std::string Error;
};
TSessionReadResult ParseSessionRecord(std::string_view text);
// Reads a file; a file that cannot be opened or read gives an error naming it.
TSessionReadResult ReadSessionRecord(const std::string& path);

// Writes the text to `path` as every file of the programs is written (output_target.h): a new
// or regular file through an unnamed or freshly made temporary file, flushed to disk, renamed
// over the old record and the folder synced, so a crash leaves the old or the new record and
// never a torn one; a device or FIFO written straight to; a directory or a write-protected file
// refused. Empty on success, else one line saying what failed.
std::string WriteFileAtomically(const std::string& path, std::string_view text);
std::string WriteSessionRecord(const std::string& path, const TSessionRecord& record);
