#include "session_log.h"

#include <algorithm>

void TSessionLog::Begin(std::string seedText, int32_t seed, const TComposerSettings& settings) {
    Rec = TSessionRecord{};
    Rec.Program = SessionProgramName();
    Rec.SeedText = std::move(seedText);
    Rec.Seed = seed;
    Rec.Settings = settings;
    Offered.clear();
}

void TSessionLog::Composed(uint32_t composition, const TComposerSettings& settings) {
    Offered.push_back({composition, settings});
}

bool TSessionLog::Take(const TSessionEvent& event) {
    Rec.Frames = std::max(Rec.Frames, event.Frames);
    if (event.Kind != TSessionEvent::TKind::Restart) return false;
    TRestartRequest restart;
    restart.Tick = event.Tick;
    restart.Settings = event.Settings;
    // Every composition made before the one taken up was replaced while on offer.
    while (!Offered.empty() && Offered.front().Composition <= event.Composition) {
        if (Offered.front().Composition < event.Composition) restart.Superseded.push_back(Offered.front().Settings);
        Offered.pop_front();
    }
    Rec.Restarts.push_back(std::move(restart));
    return true;
}
