#include "session_log.h"

#include <algorithm>
#include <cmath>

void TSessionLog::Begin(std::string seedText, int32_t seed, const TComposerSettings& settings, std::string path) {
    Rec = TSessionRecord{};
    Rec.Program = SessionProgramName();
    Rec.SeedText = std::move(seedText);
    Rec.Seed = seed;
    Rec.Settings = settings;
    Offered.clear();
    SleepRunning = false;
    File = std::move(path);
    FramesWritten = -1;
    Lost = false;
}

void TSessionLog::Composed(uint32_t composition, const TComposerSettings& settings) {
    Offered.push_back({composition, settings, {}});
}

void TSessionLog::Scheduled(const std::vector<TRestartRequest>& schedule) {
    uint32_t composition = 0;
    for (const TRestartRequest& restart : schedule) Offered.push_back({++composition, restart.Settings, restart.Superseded});
}

void TSessionLog::Faded(const TFadeSpan& span) {
    if (span.From < span.Until) Rec.Fades.push_back(span);
}

bool TSessionLog::Take(const TSessionEvent& event) {
    Rec.Frames = std::max(Rec.Frames, event.Frames);
    if (event.Kind == TSessionEvent::TKind::Sleep) {
        // The running timer's fade ends here: switched off, changed, or run out.
        if (SleepRunning) {
            TFadeSpan& running = Rec.Fades.back();
            running.Until = std::min(running.Until, event.Frames);
            if (running.Until <= running.From) Rec.Fades.pop_back();
        }
        SleepRunning = false;
        if (event.SleepEnd >= 0) {
            const size_t before = Rec.Fades.size();
            Faded(SleepFadeSpan(event.Frames, event.SleepEnd));
            SleepRunning = Rec.Fades.size() > before;
        }
        return true;
    }
    if (event.Kind == TSessionEvent::TKind::Gap) {
        // Heard counts what was heard: the frames earlier gaps skipped are not in it.
        const int64_t heard = std::max<int64_t>(event.Frames - (Rec.Frames - HeardFrames(Rec)), 0);
        const double seconds = std::round(std::max(event.Seconds, 0.0) * 1000.0) / 1000.0;
        Rec.Gaps.push_back({std::max(heard, Rec.Gaps.empty() ? 0 : Rec.Gaps.back().Heard), seconds, event.Skipped});
        return true;
    }
    if (event.Kind != TSessionEvent::TKind::Restart) return false;
    TRestartRequest restart;
    restart.Tick = event.Tick;
    restart.Settings = event.Settings;
    // Every composition made before the one taken up was replaced while on offer, and drew
    // from the generator in this order.
    while (!Offered.empty() && Offered.front().Composition <= event.Composition) {
        const TComposed& c = Offered.front();
        restart.Superseded.insert(restart.Superseded.end(), c.Superseded.begin(), c.Superseded.end());
        if (c.Composition < event.Composition) restart.Superseded.push_back(c.Settings);
        Offered.pop_front();
    }
    Rec.Restarts.push_back(std::move(restart));
    return true;
}

std::string TSessionLog::Update(TSessionEventRing& events, bool now) {
    if (Lost) return {};
    // Only events pushed before the loss count is certain: stop at the first sign of one.
    const uint64_t lostBefore = events.DroppedCount();
    bool restarted = false;
    for (TSessionEvent e; events.Pop(e);) restarted = Take(e) || restarted;
    if (lostBefore > 0 || events.DroppedCount() > 0) {
        Lost = true;
        return "session events were lost (the rendering thread ran " + std::to_string(TSessionEventRing::kCapacity) +
               " events ahead); the record ends at " + std::to_string(std::max<int64_t>(FramesWritten, 0)) + " frames";
    }
    const auto time = std::chrono::steady_clock::now();
    const bool due = FramesWritten < 0 || restarted ||
                     (Rec.Frames != FramesWritten && (now || time - LastWrite >= kFramesWriteInterval));
    if (File.empty() || !due) return {};
    LastWrite = time;
    std::string error = WriteSessionRecord(File, Rec);
    if (error.empty()) FramesWritten = Rec.Frames;
    return error;
}
