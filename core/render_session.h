// The music of one run: start-up for a seed and settings, then the stream of frames exactly as
// the live fill renders it, with scheduled restarts applied between ticks. Replaying a session
// record through it renders what was heard, bit for bit.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "gain_ramp.h"
#include "piece_exchange.h"
#include "session_events.h"
#include "session_record.h"
#include "startup.h"

class TRenderPool;

class TRenderSession {
public:
    // Start-up, then every scheduled restart's piece composed here, in order, on the calling
    // thread (a restart's superseded compositions just before its own): only composing draws
    // from the generator, so composing them before the sound starts gives the pieces
    // RestartPiece would compose at their ticks, and the rendering thread (the audio thread in
    // live play) only swaps cells in the grid. The window's exchange does the same.
    TRenderSession(int32_t seed, const TComposerSettings& settings, const std::vector<TRestartRequest>& restarts);
    // What a session record says was heard: its restarts, and its gaps' skipped frames left out.
    explicit TRenderSession(const TSessionRecord& record);

    // Renders `frames` frames into `buffer` (2 * frames samples), in Render calls of the live
    // fill's 1024 frames; the frames a gap skipped are rendered and dropped. Never allocates.
    void Fill(int16_t* buffer, int64_t frames);

    // Before the first Fill: each restart applied is reported to `events` (its Composition is
    // its number in the schedule, from 1), for a record of a live play.
    void ReportTo(TSessionEventRing* events) { exchange_->ReportTo(events); }

    // Before the first Fill: a fade over some of the frames (the sleep timer's), part of what is
    // heard and written. Fades are added in the order of their frames. A record's are its own.
    void AddFade(const TFadeSpan& fade) { fades_.push_back(fade); }
    const std::vector<TFadeSpan>& Fades() const { return fades_; }

    // Before the first Fill: the gaps of a record, whose skipped frames were never heard.
    void SetGaps(const std::vector<TSessionGap>& gaps);

    // Before the first Fill, offline only: the voices are split into parts, one for each thread
    // of `pool` (lent, not owned) and one that the threads share a slice of time each, every
    // part played by a copy of this music of its own (about 17 MB); the threads render their
    // parts a block ahead without meeting within it, and the parts' sums add up to the same
    // samples. A pool of one thread changes nothing.
    void RenderWith(TRenderPool* pool);

    TFlumbarraSynth& Synth() { return *synth_; }
    // The piece in the grid once every scheduled restart has been taken up.
    const TPiece& LastPiece() const { return exchange_->LastScheduled(); }
    int64_t TicksMixed() const;

private:
    // Frames each part renders ahead at a time (1.49 s): enough ticks that the parts' uneven
    // ticks even out between two meetings of the threads.
    static constexpr int32_t kPartBlockFrames = 65536;

    struct TPart {
        TAnalogMultiVoiceEngine* Engine = nullptr;   // part 0: this session's own
        std::unique_ptr<TRenderSession> Copy;        // parts 1..: the same music once more
        std::unique_ptr<int32_t[][2]> Sums;          // a block of the part's sums (part 0: all parts')
    };
    // Thread i's item of a block: part i, and the shared part's slice i (frames i * B / n up to
    // (i + 1) * B / n of the block, n threads).

    void Render(int16_t* buffer, int32_t frames);
    void RenderBlock();
    void BalanceParts();
    static void RenderPartItem(void* self, int32_t item);
    void RenderSharedSlice(int32_t slice);

    int32_t seed_;
    TComposerSettings settings_;
    std::unique_ptr<TFlumbarraSynth> synth_;
    std::unique_ptr<TPieceExchange> exchange_;   // about 260 KB: three pieces
    std::vector<TFadeSpan> fades_;               // the sleep timer's fades; none by default
    int64_t frame_ = 0;                          // frames rendered since start-up
    struct TSkip {
        int64_t From;     // the first rendered frame not heard
        int64_t Frames;   // how many
    };
    std::vector<TSkip> skips_;   // in order
    size_t nextSkip_ = 0;
    std::vector<TPart> parts_;         // the threads' parts, then the shared one; empty: one engine renders all
    std::atomic<int32_t> slicesDone_{0};   // slices of the shared part rendered in this block
    std::vector<int> quota_;               // groups of lanes each part gets in the next block
    TRenderPool* pool_ = nullptr;
    int32_t blockUsed_ = kPartBlockFrames;   // frames of the parts' block handed out
};
