#include "session_replay.h"

#include <algorithm>

TSessionReplay::TSessionReplay(int32_t seed, const TComposerSettings& settings, std::vector<TSessionRestart> restarts)
    : Synth_(StartSynth(seed, settings)), Restarts(std::move(restarts)) {
    // Count ticks and restart where recorded, then play the column as usual.
    Synth_->Engine.OnTick = TEvent::Bind<&TSessionReplay::OnTick>(this);
}

TSessionReplay::TSessionReplay(const TSessionRecord& record)
    : TSessionReplay(record.Seed, record.Settings, record.Restarts) {}

void TSessionReplay::OnTick() {
    if (NextRestart < Restarts.size() && Restarts[NextRestart].Tick == Tick) {
        // Superseded compositions drew from the generator before the one taken up; composing
        // each in turn at this tick leaves the generator, the grid and the voices as live.
        const TSessionRestart& restart = Restarts[NextRestart];
        for (const TComposerSettings& settings : restart.Superseded) RestartPiece(*Synth_, settings);
        RestartPiece(*Synth_, restart.Settings);
        ++NextRestart;
    }
    ++Tick;
    Synth_->Sequencer.Tick();
}

void TSessionReplay::Fill(int16_t* buffer, int64_t frames) {
    while (frames > 0) {
        const int32_t n = static_cast<int32_t>(std::min<int64_t>(frames, kFillFrames));
        Synth_->Engine.Render(buffer, n);
        buffer += 2 * n;
        frames -= n;
    }
}
