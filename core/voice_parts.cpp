#include "voice_parts.h"

#include <algorithm>
#include <chrono>

#include "fast_voice_lanes.h"
#include "render_pool.h"

namespace {

// A part's voices outside its groups (the sequencer's steps, silent voices, notes starting) cost
// about a quarter of a group of lanes.
constexpr double kOutsideGroups = 0.25;

// A thread keeps to the work it did last while that is within two of its pieces of the longest:
// the work's state is in the thread's cache.
constexpr double kKeepPieces = 2.0;

// The beside work's number among the chains in Pick's answers.
constexpr int kBeside = 1 << 16;

inline int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

TVoiceParts::TVoiceParts(std::vector<TAnalogMultiVoiceEngine*> engines, TRenderPool& pool, const TBesideWork* beside)
    : engines_(std::move(engines)), pool_(pool), beside_(beside), chains_(engines_.size()) {
    for (size_t p = 0; p < engines_.size(); ++p) {
        for (bool& renders : engines_[p]->RendersVoice) renders = p + 1 == engines_.size();   // dealt out in Deal
        sums_.push_back(std::make_unique<int32_t[][2]>(kBlockFrames));
    }
}

const int32_t (*TVoiceParts::RenderBlock())[2] {
    Deal();
    pool_.Run(pool_.Threads(), TRenderPool::TJob{&Work, this});   // published to the threads by Run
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

void TVoiceParts::Work(void* self, int32_t) {
    TVoiceParts& parts = *static_cast<TVoiceParts*>(self);
    for (int last = -1;;) {
        const int chain = parts.Pick(last);
        if (chain < 0) return;
        if (chain == kBeside) {
            parts.BesidePiece();
        } else {
            parts.RenderPiece(chain);
        }
        last = chain;
    }
}

int TVoiceParts::Pick(int last) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The longest work left that no thread is on, in estimated nanoseconds.
    int best = -1;
    double longest = 0;
    bool rendering = false;
    for (size_t p = 0; p < chains_.size(); ++p) {
        const TChain& chain = chains_[p];
        if (chain.Done >= kBlockFrames) continue;
        rendering = true;
        if (chain.Busy) continue;
        const double frameNs = (chain.Groups + kOutsideGroups) * groupFrameNs_;
        double left = (kBlockFrames - chain.Done) * frameNs;
        if (static_cast<int>(p) == last) left += kKeepPieces * kPieceFrames * frameNs;
        if (best < 0 || left > longest) {
            best = static_cast<int>(p);
            longest = left;
        }
    }
    // The block ends with its parts: beside work never keeps a thread from the next one.
    if (!rendering) return -1;
    if (beside_ && !besideBusy_) {
        const int64_t pending = beside_->Pending(beside_->Context);
        double left = static_cast<double>(pending) * besideFrameNs_;
        if (last == kBeside) left += kKeepPieces * kPieceFrames * besideFrameNs_;
        if (pending > 0 && (best < 0 || left > longest)) {
            besideBusy_ = true;
            return kBeside;
        }
    }
    if (best >= 0) chains_[static_cast<size_t>(best)].Busy = true;
    return best;
}

void TVoiceParts::RenderPiece(int p) {
    TChain& chain = chains_[static_cast<size_t>(p)];
    // Done and Groups change only under this thread's Busy mark.
    const int32_t done = chain.Done;
    const int32_t frames = std::min(kPieceFrames, kBlockFrames - done);
    const int64_t start = NowNs();
    engines_[static_cast<size_t>(p)]->RenderSums(sums_[static_cast<size_t>(p)].get() + done, frames);
    const double ns = static_cast<double>(NowNs() - start);
    std::lock_guard<std::mutex> lock(mutex_);
    chain.Done = done + frames;
    chain.Busy = false;
    groupFrameNs_ += 0.1 * (ns / (frames * (chain.Groups + kOutsideGroups)) - groupFrameNs_);
}

void TVoiceParts::BesidePiece() {
    const int64_t start = NowNs();
    const int64_t frames = beside_->Piece(beside_->Context);
    const double ns = static_cast<double>(NowNs() - start);
    std::lock_guard<std::mutex> lock(mutex_);
    besideBusy_ = false;
    if (frames > 0) besideFrameNs_ += 0.1 * (ns / static_cast<double>(frames) - besideFrameNs_);
}

void TVoiceParts::Deal() {
    // Voices that sound now mostly sound through the next block (a release fades for seconds).
    // They are dealt out in voice order in whole groups of lanes (a group costs the same however
    // few of its lanes sound), as evenly as they go over the parts. Silent ones go to the last
    // part: a note that starts there in the block fills a lane its groups have free, or adds a group.
    const int parts = static_cast<int>(engines_.size());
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
    const int lanes = FastLaneCount();
    const int groups = (sounding + lanes - 1) / lanes;
    auto quota = [&](int p) { return groups / parts + (p < groups % parts ? 1 : 0); };
    for (int p = 0; p < parts; ++p) chains_[static_cast<size_t>(p)] = TChain{0, static_cast<double>(quota(p)), false};
    int part = 0, room = quota(0) * lanes;
    for (int v = 0; v < kVoiceCount; ++v) {
        TAnalogMultiVoiceEngine& from = *engines_[static_cast<size_t>(owner[v])];
        int to = parts - 1;
        if (!from.Voices[v].Silent) {
            while (room == 0 && part + 1 < parts) room = quota(++part) * lanes;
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
