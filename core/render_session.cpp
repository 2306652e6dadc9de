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
    }
    current_ = &synth_->Piece;
    // Count ticks and restart where asked, then play the column as usual.
    synth_->Engine.OnTick = TEvent::Bind<&TRenderSession::OnTick>(this);
}

TRenderSession::TRenderSession(const TSessionRecord& record)
    : TRenderSession(record.Seed, record.Settings, record.Restarts) {}

void TRenderSession::OnTick() {
    if (nextRestart_ < restarts_.size() && restarts_[nextRestart_].Tick == tick_) {
        const TPiece& next = restarts_[nextRestart_++].Piece;
        ReplacePiece(synth_->Sequencer, *current_, next);
        current_ = &next;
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
