// The session record kept up to date from the rendering thread's events, on the thread that
// owns the record. It also remembers the restarts composed on that thread, so a restart offered
// and replaced before any tick took it up (two clicks within one tick) is kept as superseded:
// its composition drew from the generator, and a replay must draw the same.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "session_events.h"
#include "session_record.h"

class TSessionLog {
public:
    // A new record for the sound about to start.
    void Begin(std::string seedText, int32_t seed, const TComposerSettings& settings);

    // Restart composition number `composition` (1, 2, ... in the order made) was made.
    void Composed(uint32_t composition, const TComposerSettings& settings);

    // Applies one event. True when it added a restart (the record should be written at once).
    bool Take(const TSessionEvent& event);

    const TSessionRecord& Record() const { return Rec; }

private:
    TSessionRecord Rec;
    struct TComposed {
        uint32_t Composition;
        TComposerSettings Settings;
    };
    std::deque<TComposed> Offered;   // composed, not yet taken up or superseded, oldest first
};
