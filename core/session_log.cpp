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
    FullBecause.clear();
    FullWritten = false;
    Superseded = 0;
}

// The record ends at `endsAt` frames (no later than where it is now) and takes no more events.
bool TSessionLog::Fill(const char* what, size_t limit, int64_t endsAt) {
    FullBecause = "at most " + std::to_string(limit) + " " + what;
    // Never before the end of a gap's skipped frames: the record's gaps lie within its frames.
    const int64_t gapsEnd = Rec.Gaps.empty() ? 0 : Rec.Gaps.back().Heard + (Rec.Frames - HeardFrames(Rec));
    Rec.Frames = std::max(std::min(Rec.Frames, endsAt), gapsEnd);
    return true;
}

void TSessionLog::Composed(uint32_t composition, const TComposerSettings& settings) {
    if (Full()) return;
    Offered.push_back({composition, settings, {}});
}

void TSessionLog::Scheduled(const std::vector<TRestartRequest>& schedule) {
    uint32_t composition = 0;
    for (const TRestartRequest& restart : schedule) Offered.push_back({++composition, restart.Settings, restart.Superseded});
}

void TSessionLog::Faded(const TFadeSpan& span) {
    if (Full() || span.From >= span.Until) return;
    if (Rec.Fades.size() == kMaxRecordFades) {
        Fill("fades", kMaxRecordFades, span.From);
        return;
    }
    Rec.Fades.push_back(span);
}

bool TSessionLog::Take(const TSessionEvent& event) {
    if (Full()) return false;
    // The limits first: a record that cannot take this event ends before it.
    if (event.Kind == TSessionEvent::TKind::Gap && Rec.Gaps.size() == kMaxRecordGaps)
        return Fill("gaps", kMaxRecordGaps, event.Frames);
    if (event.Kind == TSessionEvent::TKind::Sleep && event.SleepEnd >= 0 && Rec.Fades.size() == kMaxRecordFades) {
        const TFadeSpan span = SleepFadeSpan(event.Frames, event.SleepEnd);
        if (span.From < span.Until) return Fill("fades", kMaxRecordFades, event.Frames);
    }
    if (event.Kind == TSessionEvent::TKind::Restart) {
        if (Rec.Restarts.size() == kMaxRecordRestarts) return Fill("restarts", kMaxRecordRestarts, event.Frames);
        size_t superseded = 0;
        for (const TComposed& c : Offered) {
            if (c.Composition > event.Composition) break;
            superseded += c.Superseded.size() + (c.Composition < event.Composition ? 1 : 0);
        }
        if (Superseded + superseded > kMaxRecordSuperseded)
            return Fill("superseded compositions", kMaxRecordSuperseded, event.Frames);
        Superseded += superseded;
    }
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

template <class TEvents>
std::string TSessionLog::Update(TEvents& events, bool now) {
    if (Lost || FullWritten) return {};
    // Only events pushed before the loss count is certain: stop at the first sign of one.
    const uint64_t lostBefore = events.DroppedCount();
    bool restarted = false;
    for (TSessionEvent e; events.Pop(e);) restarted = Take(e) || restarted;
    if (lostBefore > 0 || events.DroppedCount() > 0) {
        Lost = true;
        return "session events were lost (the rendering thread ran " + std::to_string(TSessionEventRing::kCapacity) +
               " events ahead); the record ends at " + std::to_string(std::max<int64_t>(FramesWritten, 0)) + " frames";
    }
    if (Full()) {
        // Written once more as it ends, and said once.
        FullWritten = true;
        std::string error = "the record is full (" + FullBecause + "); it ends at " + std::to_string(Rec.Frames) + " frames";
        if (!File.empty()) {
            const std::string written = WriteSessionRecord(File, Rec);
            if (!written.empty()) error += "; " + written;
        }
        return error;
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

template std::string TSessionLog::Update(TSessionEventRing& events, bool now);
template std::string TSessionLog::Update(TSessionEventBuffer& events, bool now);
