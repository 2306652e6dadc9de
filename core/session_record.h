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

// What one record may hold, checked while the text is read, before anything is built or
// composed. Every restart's piece (about 86 KB) is composed before the sound starts, as are
// the superseded ones (composed and let go), so these lists bound the memory and the time a
// replay takes before its first frame; the command line's --restart takes the same number.
// A live session whose record reaches one of them keeps the record as it was just before.
constexpr size_t kMaxRecordRestarts = 1000;
constexpr size_t kMaxRecordSuperseded = 10000;   // in all the restarts together
constexpr size_t kMaxRecordFades = 1000;
constexpr size_t kMaxRecordGaps = 10000;
// The text itself: at most 16 MiB, nested at most 8 deep (a record needs 6: the record, its
// restarts, a restart, its superseded, one of them, its harmonics), each text (key or value)
// at most 1024 bytes (a seed typed at the prompt is at most 255 characters), each object at
// most 16 fields (a record has 9), any other list at most 16 items (harmonics have 3).
constexpr size_t kMaxRecordBytes = 16 << 20;
constexpr int kMaxRecordDepth = 8;
constexpr size_t kMaxRecordText = 1024;
constexpr size_t kMaxRecordFields = 16;
constexpr size_t kMaxRecordOtherList = 16;
// An error quotes at most this many characters of a text from the record.
constexpr size_t kMaxQuotedChars = 80;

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
// `text` as one line for an error: JSON-quoted (control characters escaped), at most
// kMaxQuotedChars characters of it, then "…" when cut.
std::string QuotedForError(std::string_view text);
// Reads a regular file (anything else is refused: it is opened without waiting, so a FIFO or a
// device never blocks), at most kMaxRecordBytes of it; a file that cannot be opened or read
// gives an error naming it.
TSessionReadResult ReadSessionRecord(const std::string& path);

// Writes the text to `path` as every file of the programs is written (output_target.h): a new
// or regular file through an unnamed or freshly made temporary file, flushed to disk, renamed
// over the old record and the folder synced, so a crash leaves the old or the new record and
// never a torn one; a device or FIFO written straight to; a directory or a write-protected file
// refused. Empty on success, else one line saying what failed.
std::string WriteFileAtomically(const std::string& path, std::string_view text);
std::string WriteSessionRecord(const std::string& path, const TSessionRecord& record);
