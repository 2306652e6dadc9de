// The session record kept up to date from the rendering thread's events, on the thread that
// owns the record, and kept in a file. It also remembers the restarts composed on that thread,
// so a restart offered and replaced before any tick took it up (two clicks within one tick) is
// kept as superseded: its composition drew from the generator, and a replay must draw the same.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "session_events.h"
#include "session_record.h"

class TSessionLog {
public:
    // The frame count is written at least this often while it changes.
    static constexpr std::chrono::milliseconds kFramesWriteInterval{2000};

    // A new record for the sound about to start, kept at `path` (empty: in memory only).
    void Begin(std::string seedText, int32_t seed, const TComposerSettings& settings, std::string path = {});

    // Restart composition number `composition` (1, 2, ... in the order made) was made.
    void Composed(uint32_t composition, const TComposerSettings& settings);
    // Before any Composed: the restarts of a schedule (a saved session played again) are
    // compositions 1..N, each with the compositions it superseded. One not taken up before a
    // later composition is, was superseded by it.
    void Scheduled(const std::vector<TRestartRequest>& schedule);

    // A fade heard from the start (a replayed session's, or a sleep timer set before the sound).
    void Faded(const TFadeSpan& span);

    // Applies one event. True when it changed the record beyond its frame count. An event
    // that would take a list of the record past its limit (kMaxRecordRestarts and the rest:
    // no reader would take the record) fills the record instead: it ends where it was just
    // before that event, and takes nothing more.
    bool Take(const TSessionEvent& event);

    // Takes every event from `events`, then writes the record after a restart, or when the
    // frame count has changed and kFramesWriteInterval has passed since the last write (at
    // once with `now`). The first write is made by the first Update. Once an event has been
    // lost to a full ring the record no longer changes: what it says stays true. Returns the
    // write's error ("" when fine or nothing was written); once, the loss or the record's
    // filling up, and then "" for ever.
    // The events come straight from the ring, or from a buffer a thread of its own fills.
    template <class TEvents>
    std::string Update(TEvents& events, bool now = false);

    const TSessionRecord& Record() const { return Rec; }
    const std::string& Path() const { return File; }
    bool Complete() const { return !Lost; }
    bool Full() const { return !FullBecause.empty(); }

private:
    struct TComposed {
        uint32_t Composition;
        TComposerSettings Settings;
        std::vector<TComposerSettings> Superseded;   // composed just before it
    };

    TSessionRecord Rec;
    std::deque<TComposed> Offered;   // composed, not yet taken up or superseded, oldest first
    bool SleepRunning = false;       // Rec.Fades ends with the running timer's fade, as if it runs out
    std::string File;
    std::chrono::steady_clock::time_point LastWrite{};
    int64_t FramesWritten = -1;
    bool Lost = false;
    std::string FullBecause;         // which limit filled the record ("": not full)
    bool FullWritten = false;        // the full record written and said
    size_t Superseded = 0;           // in all Rec.Restarts
    bool Fill(const char* what, size_t limit, int64_t endsAt);
};
