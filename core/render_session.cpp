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
    SetGaps(record.Gaps);
}

void TRenderSession::SetGaps(const std::vector<TSessionGap>& gaps) {
    skips_.clear();
    nextSkip_ = 0;
    int64_t skipped = 0;   // by the gaps before: heard counts leave them out, rendered frames do not
    for (const TSessionGap& gap : gaps) {
        if (gap.Skipped > 0) skips_.push_back({gap.Heard + skipped, gap.Skipped});
        skipped += gap.Skipped;
    }
}

int64_t TRenderSession::TicksMixed() const {
    const TAnalogMultiVoiceEngine& engine = synth_->Engine;
    return engine.RenderPos / TickFramesFor(engine.Tempo, engine.SampleRate);
}

void TRenderSession::Fill(int16_t* buffer, int64_t frames) {
    while (frames > 0) {
        int32_t n = static_cast<int32_t>(std::min<int64_t>(frames, kFillFrames));
        if (nextSkip_ < skips_.size()) {
            const TSkip& skip = skips_[nextSkip_];
            if (frame_ >= skip.From + skip.Frames) {
                ++nextSkip_;
                continue;
            }
            if (frame_ >= skip.From) {
                // Never heard: rendered (the music goes on through them) into the buffer, then
                // overwritten by what follows.
                n = static_cast<int32_t>(std::min<int64_t>(n, skip.From + skip.Frames - frame_));
                synth_->Engine.Render(buffer, n);
                frame_ += n;
                continue;
            }
            n = static_cast<int32_t>(std::min<int64_t>(n, skip.From - frame_));
        }
        synth_->Engine.Render(buffer, n);
        for (const TFadeSpan& fade : fades_) ApplyFadeSpan(buffer, n, frame_, fade);
        frame_ += n;
        buffer += 2 * n;
        frames -= n;
    }
}
