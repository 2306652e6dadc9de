/*
 * Turns one session's music into interleaved 16-bit stereo. Fill cuts each request at the edges of
 * the skipped spans, has Render produce each piece, then applies the fades in place. Render uses
 * the synth's own engine or, once RenderWith has built parts, the blocks they sum. frame_ counts
 * rendered frames, dropped ones included, and places both skips and fades.
 */
#include "render_session.h"

#include <algorithm>

#include "fast_voice_lanes.h"
#include "render_pool.h"

TRenderSession::TRenderSession(int32_t seed, const TComposerSettings& settings,
                               const std::vector<TRestartRequest>& restarts)
    : seed_(seed), settings_(settings), synth_(StartSynth(seed, settings)), exchange_(std::make_unique<TPieceExchange>()) {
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
        // Gaps of 50 frames at heard 100 and 30 at heard 200 give skips from rendered frames 100
        // and 250.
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
                // The next skip may begin right where this one ended, so it is looked at before
                // anything is rendered.
                ++nextSkip_;
                continue;
            }
            if (frame_ >= skip.From) {
                // Never heard: rendered (the music goes on through them) into the buffer, then
                // overwritten by what follows.
                n = static_cast<int32_t>(std::min<int64_t>(n, skip.From + skip.Frames - frame_));
                // buffer and frames stay put; n is capped by the frames still wanted, so the
                // dropped ones fit in what is left of the buffer.
                Render(buffer, n);
                frame_ += n;
                continue;
            }
            n = static_cast<int32_t>(std::min<int64_t>(n, skip.From - frame_));
        }
        Render(buffer, n);
        for (const TFadeSpan& fade : fades_) ApplyFadeSpan(buffer, n, frame_, fade);
        frame_ += n;
        buffer += 2 * n;
        frames -= n;
    }
}

void TRenderSession::RenderWith(TRenderPool* pool, const TBesideWork* beside) {
    // The parts were given pointers to the copies' engines, so they go first.
    parts_.reset();
    copies_.clear();
    const int threads = pool ? pool->Threads() : 1;
    if (threads <= 1) return;
    std::vector<TAnalogMultiVoiceEngine*> engines = {&synth_->Engine};
    // Four threads make four copies, five engines with the session's own.
    for (int p = 1; p <= threads; ++p) {
        copies_.push_back(std::make_unique<TRenderSession>(seed_, settings_, exchange_->Scheduled()));
        engines.push_back(&copies_.back()->synth_->Engine);
    }
    parts_ = std::make_unique<TVoiceParts>(std::move(engines), *pool, beside);
    // Marks the block as used up, so the first Render fetches one.
    partFrames_ = TVoiceParts::kBlockFrames;
}

void TRenderSession::Render(int16_t* buffer, int32_t frames) {
    if (!parts_) {
        synth_->Engine.Render(buffer, frames);
        return;
    }
    while (frames > 0) {
        if (partFrames_ == TVoiceParts::kBlockFrames) {
            partSums_ = parts_->RenderBlock();
            partFrames_ = 0;
        }
        // The rest of a block waits for the next call, so requests need not match the block size.
        const int32_t n = std::min(frames, TVoiceParts::kBlockFrames - partFrames_);
        RingToSamples(partSums_, static_cast<uint32_t>(partFrames_), TVoiceParts::kBlockFrames - 1, n,
                      synth_->Engine.MasterGain, buffer);
        partFrames_ += n;
        buffer += 2 * static_cast<ptrdiff_t>(n);
        frames -= n;
    }
}
