#include "session_log.h"

#include <algorithm>

void TSessionLog::Begin(std::string seedText, int32_t seed, const TComposerSettings& settings) {
    Rec = TSessionRecord{};
    Rec.Program = SessionProgramName();
    Rec.SeedText = std::move(seedText);
    Rec.Seed = seed;
    Rec.Settings = settings;
    Offered.clear();
    FirstOffered = 1;
}

void TSessionLog::Composed(const TComposerSettings& settings) { Offered.push_back(settings); }

bool TSessionLog::Take(const TSessionEvent& event) {
    Rec.Frames = std::max(Rec.Frames, event.Frames);
    if (event.Kind != TSessionEvent::TKind::Restart) return false;
    TSessionRestart restart;
    restart.Tick = event.Tick;
    restart.Settings = event.Settings;
    // Every composition made before the one taken up was replaced while on offer.
    while (!Offered.empty() && FirstOffered < event.Composition) {
        restart.Superseded.push_back(Offered.front());
        Offered.pop_front();
        ++FirstOffered;
    }
    if (!Offered.empty() && FirstOffered == event.Composition) {
        Offered.pop_front();
        ++FirstOffered;
    }
    FirstOffered = std::max(FirstOffered, event.Composition + 1);
    Rec.Restarts.push_back(std::move(restart));
    return true;
}
