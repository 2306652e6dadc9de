// The music of one run: start-up for a seed and settings, then the stream of frames exactly as
// the live fill renders it, with scheduled restarts applied between ticks. Replaying a session
// record through it renders what was heard, bit for bit.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "gain_ramp.h"
#include "piece_exchange.h"
#include "session_events.h"
#include "session_record.h"
#include "startup.h"
#include "voice_parts.h"

class TRenderPool;

class TRenderSession {
public:
    // Start-up, then every scheduled restart's piece composed here, in order, on the calling
    // thread (a restart's superseded compositions just before its own): only composing draws
    // from the session's own generator (each session and each copy for the parts has one, so
    // sessions on several threads and the live window never meet), so composing them before the
    // sound starts gives the pieces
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

    // Before the first Fill, offline only: the voices are rendered in parts (TVoiceParts) on the
    // threads of `pool` (lent, not owned), each part by a copy of this session's music (about
    // 17 MB each, a part for each thread and one more), with the same samples. A pool of one
    // thread changes nothing. The threads also do the pieces of `beside` (if not null; lent)
    // when that is the longest work left.
    void RenderWith(TRenderPool* pool, const TBesideWork* beside = nullptr);

    TFlumbarraSynth& Synth() { return *synth_; }
    // The piece in the grid once every scheduled restart has been taken up.
    const TPiece& LastPiece() const { return exchange_->LastScheduled(); }
    int64_t TicksMixed() const;

private:
    void Render(int16_t* buffer, int32_t frames);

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
    std::vector<std::unique_ptr<TRenderSession>> copies_;   // the same music again, for the parts
    std::unique_ptr<TVoiceParts> parts_;                    // none: the engine renders every voice
    const int32_t (*partSums_)[2] = nullptr;                // the parts' last block, summed
    int32_t partFrames_ = 0;                                // frames of it handed out
};
