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

void TRenderSession::RenderWith(TRenderPool* pool) {
    parts_.clear();
    pool_ = pool;
    const int parts = pool ? pool->Threads() : 1;
    if (parts <= 1) return;
    for (int p = 0; p < parts; ++p) {
        TPart part;
        if (p == 0) {
            part.Engine = &synth_->Engine;
        } else {
            part.Copy = std::make_unique<TRenderSession>(seed_, settings_, exchange_->Scheduled());
            part.Engine = &part.Copy->synth_->Engine;
        }
        for (int v = 0; v < kVoiceCount; ++v) part.Engine->RendersVoice[v] = v % parts == p;
        part.Sums = std::make_unique<int32_t[][2]>(kPartBlockFrames);
        parts_.push_back(std::move(part));
    }
    blockUsed_ = kPartBlockFrames;
}

void TRenderSession::RenderPartBlock(void* self, int32_t part) {
    TPart& p = static_cast<TRenderSession*>(self)->parts_[static_cast<size_t>(part)];
    p.Engine->RenderSums(p.Sums.get(), kPartBlockFrames);
}

void TRenderSession::BalanceParts() {
    // Voices that sound now mostly sound through the next block (a release fades for seconds).
    // They are dealt out in voice order in whole groups of lanes, the groups as evenly as they
    // go (83 voices in groups of 8: 48 and 35, six groups and five, rather than six and six);
    // silent ones go by their number.
    const int parts = static_cast<int>(parts_.size());
    int owner[kVoiceCount];
    int sounding = 0;
    for (int p = 0; p < parts; ++p) {
        const TAnalogMultiVoiceEngine& engine = *parts_[static_cast<size_t>(p)].Engine;
        for (int v = 0; v < kVoiceCount; ++v) {
            if (!engine.RendersVoice[v]) continue;
            owner[v] = p;
            sounding += !engine.Voices[v].Silent;
        }
    }
    const int lanes = FastLaneCount();
    const int groups = (sounding + lanes - 1) / lanes;
    int part = 0, room = (groups / parts + (groups % parts > 0 ? 1 : 0)) * lanes;
    for (int v = 0; v < kVoiceCount; ++v) {
        const TAnalogVoice& voice = parts_[static_cast<size_t>(owner[v])].Engine->Voices[v];
        int to = v % parts;
        if (!voice.Silent) {
            while (room == 0 && part + 1 < parts) {
                ++part;
                room = (groups / parts + (groups % parts > part ? 1 : 0)) * lanes;
            }
            to = part;
            --room;
        }
        if (to == owner[v]) continue;
        TAnalogMultiVoiceEngine& from = *parts_[static_cast<size_t>(owner[v])].Engine;
        TAnalogMultiVoiceEngine& into = *parts_[static_cast<size_t>(to)].Engine;
        into.Voices[v] = voice;
        into.RendersVoice[v] = true;
        from.RendersVoice[v] = false;
    }
}

void TRenderSession::RenderBlock() {
    BalanceParts();
    pool_->Run(static_cast<int32_t>(parts_.size()), TRenderPool::TJob{&RenderPartBlock, this});
    // Integer sums: the parts may be added in any order.
    int32_t(*total)[2] = parts_[0].Sums.get();
    for (size_t p = 1; p < parts_.size(); ++p) {
        const int32_t(*sums)[2] = parts_[p].Sums.get();
        for (int32_t k = 0; k < kPartBlockFrames; ++k) {
            total[k][0] += sums[k][0];
            total[k][1] += sums[k][1];
        }
    }
    blockUsed_ = 0;
}

void TRenderSession::Render(int16_t* buffer, int32_t frames) {
    if (parts_.empty()) {
        synth_->Engine.Render(buffer, frames);
        return;
    }
    while (frames > 0) {
        if (blockUsed_ == kPartBlockFrames) RenderBlock();
        const int32_t n = std::min(frames, kPartBlockFrames - blockUsed_);
        RingToSamples(parts_[0].Sums.get(), static_cast<uint32_t>(blockUsed_), kPartBlockFrames - 1, n,
                      synth_->Engine.MasterGain, buffer);
        blockUsed_ += n;
        buffer += 2 * static_cast<ptrdiff_t>(n);
        frames -= n;
    }
}
