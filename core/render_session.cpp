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
    const int threads = pool ? pool->Threads() : 1;
    if (threads <= 1) return;
    // A part for each thread, and the shared part last.
    for (int p = 0; p <= threads; ++p) {
        TPart part;
        if (p == 0) {
            part.Engine = &synth_->Engine;
        } else {
            part.Copy = std::make_unique<TRenderSession>(seed_, settings_, exchange_->Scheduled());
            part.Engine = &part.Copy->synth_->Engine;
        }
        for (int v = 0; v < kVoiceCount; ++v) part.Engine->RendersVoice[v] = p == threads;   // dealt out before the first block
        part.Sums = std::make_unique<int32_t[][2]>(kPartBlockFrames);
        parts_.push_back(std::move(part));
    }
    quota_.assign(parts_.size(), 0);
    blockUsed_ = kPartBlockFrames;
}

void TRenderSession::RenderPartItem(void* self, int32_t item) {
    TRenderSession& session = *static_cast<TRenderSession*>(self);
    // The first slice of the shared part before the first part, the others after theirs: the
    // slice before is then done, or nearly.
    if (item == 0) session.RenderSharedSlice(0);
    TPart& part = session.parts_[static_cast<size_t>(item)];
    part.Engine->RenderSums(part.Sums.get(), kPartBlockFrames);
    if (item > 0) session.RenderSharedSlice(item);
}

void TRenderSession::RenderSharedSlice(int32_t slice) {
    // The slices follow each other in time: each waits for the one before. The pool hands out
    // items in order, so that one has been taken, and waits for none after it.
    for (int32_t done = slicesDone_.load(std::memory_order_acquire); done < slice;
         done = slicesDone_.load(std::memory_order_acquire)) {
        slicesDone_.wait(done, std::memory_order_acquire);
    }
    const auto slices = static_cast<int64_t>(parts_.size() - 1);
    const auto begin = static_cast<int32_t>(kPartBlockFrames * slice / slices);
    const auto end = static_cast<int32_t>(kPartBlockFrames * (slice + 1) / slices);
    TPart& shared = parts_.back();
    shared.Engine->RenderSums(shared.Sums.get() + begin, end - begin);
    slicesDone_.store(slice + 1, std::memory_order_release);
    slicesDone_.notify_all();
}

void TRenderSession::BalanceParts() {
    // Voices that sound now mostly sound through the next block (a release fades for seconds).
    // They are dealt out in voice order in whole groups of lanes (a group costs the same however
    // few of its lanes sound). Silent ones go to the shared part: a note that starts there in the
    // block fills a lane its groups have free, or adds a group that the threads share.
    const int parts = static_cast<int>(parts_.size());
    const int threads = parts - 1;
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
    // Groups per part. The threads' parts get them as evenly as they go; when the groups do not
    // go evenly, each thread's part gets `whole` and the shared part the rest, if the threads
    // then finish sooner (11 groups on two threads: 4 each and 3 shared, 5.5 a thread, rather
    // than 6 and 5). The shared part's groups run side by side, and its slices should not wait.
    const int lanes = FastLaneCount();
    const int groups = (sounding + lanes - 1) / lanes;
    std::vector<int>& quota = quota_;
    for (int p = 0; p < threads; ++p) quota[p] = groups / threads + (p < groups % threads ? 1 : 0);
    quota[threads] = 0;
    if (groups >= 2) {
        const int whole = (groups - 2) / threads;
        const double slice = static_cast<double>(groups - whole * threads) / threads;
        double chain = slice;   // when the last slice ends, in group-blocks
        for (int p = 1; p < threads; ++p) chain = std::max<double>(whole, chain) + slice;
        const double shared = std::max(chain, slice + whole);
        if (whole >= 1 && shared < quota[0]) {
            for (int p = 0; p < threads; ++p) quota[p] = whole;
            quota[threads] = groups - whole * threads;
        }
    }
    int part = 0, room = quota[0] * lanes;
    for (int v = 0; v < kVoiceCount; ++v) {
        const TAnalogVoice& voice = parts_[static_cast<size_t>(owner[v])].Engine->Voices[v];
        int to = threads;
        if (!voice.Silent) {
            while (room == 0 && part + 1 < parts) room = quota[++part] * lanes;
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
    slicesDone_.store(0, std::memory_order_relaxed);   // published to the threads by Run
    pool_->Run(static_cast<int32_t>(parts_.size() - 1), TRenderPool::TJob{&RenderPartItem, this});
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
