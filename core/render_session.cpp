#include "render_session.h"

#include <algorithm>

TRenderSession::TRenderSession(int32_t seed, const TComposerSettings& settings,
                               const std::vector<TRestartRequest>& restarts)
    : synth_(StartSynth(seed, settings)), exchange_(std::make_unique<TPieceExchange>()) {
    exchange_->Attach(*synth_);
    exchange_->Schedule(restarts);
}

TRenderSession::TRenderSession(const TSessionRecord& record)
    : TRenderSession(record.Seed, record.Settings, record.Restarts) {
    fades_ = record.Fades;
}

int64_t TRenderSession::TicksMixed() const {
    const TAnalogMultiVoiceEngine& engine = synth_->Engine;
    return engine.RenderPos / TickFramesFor(engine.Tempo, engine.SampleRate);
}

void TRenderSession::Fill(int16_t* buffer, int64_t frames) {
    while (frames > 0) {
        const int32_t n = static_cast<int32_t>(std::min<int64_t>(frames, kFillFrames));
        synth_->Engine.Render(buffer, n);
        for (const TFadeSpan& fade : fades_) ApplyFadeSpan(buffer, n, frame_, fade);
        frame_ += n;
        buffer += 2 * n;
        frames -= n;
    }
}
