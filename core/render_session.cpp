#include "render_session.h"

#include <algorithm>

TRenderSession::TRenderSession(int32_t seed, const TComposerSettings& settings,
                               const std::vector<TRestartRequest>& restarts)
    : synth_(StartSynth(seed, settings)), restarts_(restarts.size()) {
    std::unique_ptr<TPiece> dropped;
    for (size_t i = 0; i < restarts.size(); ++i) {
        restarts_[i].Tick = restarts[i].Tick;
        for (const TComposerSettings& superseded : restarts[i].Superseded) {
            if (!dropped) dropped = std::make_unique<TPiece>();
            ComposeRestartPiece(synth_->Composer, superseded, *dropped);
        }
        ComposeRestartPiece(synth_->Composer, restarts[i].Settings, restarts_[i].Piece);
        restarts_[i].Settings = synth_->Composer.Settings;   // as clamped
    }
    current_ = &synth_->Piece;
    // Count ticks and restart where asked, then play the column as usual.
    synth_->Engine.OnTick = TEvent::Bind<&TRenderSession::OnTick>(this);
}

TRenderSession::TRenderSession(const TSessionRecord& record)
    : TRenderSession(record.Seed, record.Settings, record.Restarts) {}

void TRenderSession::OnTick() {
    if (nextRestart_ < restarts_.size() && restarts_[nextRestart_].Tick == tick_) {
        const TScheduledPiece& next = restarts_[nextRestart_++];
        ReplacePiece(synth_->Sequencer, *current_, next.Piece);
        current_ = &next.Piece;
        if (events_) {
            TSessionEvent event;
            event.Kind = TSessionEvent::TKind::Restart;
            event.Composition = static_cast<uint32_t>(nextRestart_);
            event.Tick = tick_;
            event.Frames = synth_->Engine.PlayPos;
            event.Settings = next.Settings;
            events_->Push(event);
        }
    }
    ++tick_;
    synth_->Sequencer.Tick();
}

void TRenderSession::Fill(int16_t* buffer, int64_t frames) {
    while (frames > 0) {
        const int32_t n = static_cast<int32_t>(std::min<int64_t>(frames, kFillFrames));
        synth_->Engine.Render(buffer, n);
        buffer += 2 * n;
        frames -= n;
    }
}
