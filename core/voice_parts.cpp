#include "voice_parts.h"

#include <algorithm>

#include "fast_voice_lanes.h"
#include "render_pool.h"

TVoiceParts::TVoiceParts(std::vector<TAnalogMultiVoiceEngine*> engines, TRenderPool& pool)
    : engines_(std::move(engines)), pool_(pool), groups_(engines_.size(), 0) {
    for (size_t p = 0; p < engines_.size(); ++p) {
        for (bool& renders : engines_[p]->RendersVoice) renders = p + 1 == engines_.size();   // dealt out in Deal
        sums_.push_back(std::make_unique<int32_t[][2]>(kBlockFrames));
    }
}

const int32_t (*TVoiceParts::RenderBlock())[2] {
    Deal();
    slicesDone_.store(0, std::memory_order_relaxed);   // published to the threads by Run
    pool_.Run(static_cast<int32_t>(engines_.size() - 1), TRenderPool::TJob{&RenderItem, this});
    // Integer sums: the parts may be added in any order.
    int32_t(*total)[2] = sums_[0].get();
    for (size_t p = 1; p < sums_.size(); ++p) {
        const int32_t(*sums)[2] = sums_[p].get();
        for (int32_t k = 0; k < kBlockFrames; ++k) {
            total[k][0] += sums[k][0];
            total[k][1] += sums[k][1];
        }
    }
    return total;
}

void TVoiceParts::RenderItem(void* self, int32_t item) {
    TVoiceParts& parts = *static_cast<TVoiceParts*>(self);
    // Thread i's item: part i and the shared part's slice i. The first slice comes before the
    // first part, the others after theirs: the slice before is then done, or nearly.
    if (item == 0) parts.RenderSharedSlice(0);
    parts.engines_[static_cast<size_t>(item)]->RenderSums(parts.sums_[static_cast<size_t>(item)].get(), kBlockFrames);
    if (item > 0) parts.RenderSharedSlice(item);
}

void TVoiceParts::RenderSharedSlice(int32_t slice) {
    // The slices follow each other in time: each waits for the one before. The pool hands out
    // items in order, so that one has been taken, and waits for none after it.
    for (int32_t done = slicesDone_.load(std::memory_order_acquire); done < slice;
         done = slicesDone_.load(std::memory_order_acquire)) {
        slicesDone_.wait(done, std::memory_order_acquire);
    }
    const auto slices = static_cast<int64_t>(engines_.size() - 1);
    const auto begin = static_cast<int32_t>(kBlockFrames * slice / slices);
    const auto end = static_cast<int32_t>(kBlockFrames * (slice + 1) / slices);
    engines_.back()->RenderSums(sums_.back().get() + begin, end - begin);
    slicesDone_.store(slice + 1, std::memory_order_release);
    slicesDone_.notify_all();
}

void TVoiceParts::Deal() {
    // Voices that sound now mostly sound through the next block (a release fades for seconds).
    // They are dealt out in voice order in whole groups of lanes (a group costs the same however
    // few of its lanes sound). Silent ones go to the shared part: a note that starts there in the
    // block fills a lane its groups have free, or adds a group that the threads share.
    const int parts = static_cast<int>(engines_.size());
    const int threads = parts - 1;
    int owner[kVoiceCount];
    int sounding = 0;
    for (int p = 0; p < parts; ++p) {
        const TAnalogMultiVoiceEngine& engine = *engines_[static_cast<size_t>(p)];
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
    std::vector<int>& quota = groups_;
    for (int p = 0; p < threads; ++p) quota[static_cast<size_t>(p)] = groups / threads + (p < groups % threads ? 1 : 0);
    quota[static_cast<size_t>(threads)] = 0;
    if (groups >= 2) {
        const int whole = (groups - 2) / threads;
        const double slice = static_cast<double>(groups - whole * threads) / threads;
        double chain = slice;   // when the last slice ends, in blocks of one group
        for (int p = 1; p < threads; ++p) chain = std::max<double>(whole, chain) + slice;
        const double shared = std::max(chain, slice + whole);
        if (whole >= 1 && shared < quota[0]) {
            for (int p = 0; p < threads; ++p) quota[static_cast<size_t>(p)] = whole;
            quota[static_cast<size_t>(threads)] = groups - whole * threads;
        }
    }
    int part = 0, room = quota[0] * lanes;
    for (int v = 0; v < kVoiceCount; ++v) {
        TAnalogMultiVoiceEngine& from = *engines_[static_cast<size_t>(owner[v])];
        int to = threads;
        if (!from.Voices[v].Silent) {
            while (room == 0 && part + 1 < parts) room = quota[static_cast<size_t>(++part)] * lanes;
            to = part;
            --room;
        }
        if (to == owner[v]) continue;
        TAnalogMultiVoiceEngine& into = *engines_[static_cast<size_t>(to)];
        into.Voices[v] = from.Voices[v];
        into.RendersVoice[v] = true;
        from.RendersVoice[v] = false;
    }
}
