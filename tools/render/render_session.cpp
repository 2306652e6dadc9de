/*
 * Renders a piece by pulling frames from the engine, whose tick callback counts the ticks and
 * makes a due restart before the sequencer plays that tick.
 */
#include "render_session.h"

#include <algorithm>

TRenderSession::TRenderSession(int32_t seed, const TComposerSettings& settings,
                               std::vector<TRestartRequest> restarts)
    : synth_(StartSynth(seed, settings)), restarts_(std::move(restarts)) {
    // Count ticks and restart where asked, then play the column as usual.
    synth_->Engine.OnTick = TEvent{&TRenderSession::OnTick, this};
}

void TRenderSession::OnTick(void* self) {
    auto& s = *static_cast<TRenderSession*>(self);
    // At most one restart per tick, on an exact match: a request whose tick had passed would hold
    // up those behind it.
    if (s.nextRestart_ < s.restarts_.size() && s.restarts_[s.nextRestart_].Tick == s.tick_) {
        RestartPiece(*s.synth_, s.restarts_[s.nextRestart_].Settings);
        ++s.nextRestart_;
    }
    ++s.tick_;
    s.synth_->Sequencer.Tick();
}

void TRenderSession::Fill(int16_t* buffer, int64_t frames) {
    while (frames > 0) {
        const int32_t n = static_cast<int32_t>(std::min<int64_t>(frames, kFillFrames));
        synth_->Engine.Render(buffer, n);
        buffer += 2 * n;
        frames -= n;
    }
}
