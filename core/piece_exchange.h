// The restart while the sound plays on: a new piece is composed off to the side on the window's
// thread and handed to the rendering thread, which puts it into the grid at the start of its
// next tick, before the sequencer plays that tick's column.
//
// Hand-over: a lock-free triple buffer of three pieces. The window's thread owns one slot (the
// spare it composes into), the rendering thread owns one (the piece now in the grid), and the
// third travels between them through one atomic index that carries a "fresh" bit. Neither side
// ever waits for the other, and nothing is allocated after construction.
//
// The two halves are those of RestartPiece (ComposeRestartPiece on the window's thread,
// TakeOutPiece and WritePiece on the rendering thread): the grid holds only the new piece,
// every voice is silenced and the next column played is step 0. The synth's composer (and its
// generator) is drawn on the window's thread only, in the same order, so the samples are the
// same as those of RestartPiece called between the same two ticks. Nothing else draws from it:
// an export or a render composes with generators of its own.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "fractal_composer.h"
#include "session_events.h"
#include "session_record.h"
#include "startup.h"

class TPieceExchange {
public:
    TPieceExchange() = default;
    TPieceExchange(const TPieceExchange&) = delete;
    TPieceExchange& operator=(const TPieceExchange&) = delete;

    // Window's thread, while nothing renders: takes `synth.Piece` as the piece now in the grid
    // and hooks Tick into the engine's OnTick in place of the sequencer's Tick. The exchange
    // and the synth must outlive every Render of the engine.
    void Attach(TFlumbarraSynth& synth);

    // Window's thread: the restart. TrackCursor to 0, then the top composition call with
    // `settings` (clamped to their bounds) from the synth's generator as it stands into the
    // spare slot, which is then offered to the rendering thread. A piece offered earlier and
    // not yet taken up is replaced. Touches neither the grid nor the voices. Compositions are
    // numbered 1, 2, ... in the order made; OnComposed hears each number with its (clamped)
    // settings.
    void ComposeRestart(const TComposerSettings& settings);
    std::function<void(uint32_t composition, const TComposerSettings&)> OnComposed;   // window's thread

    // Window's thread: offers a piece composed elsewhere, as ComposeRestart offers its own (the
    // browser composes in the page's copy of the core, whose synth's generator draws the same
    // sequence, and hands the cells to the audio thread's). Copies piece.Count cells (at most
    // kMaxPieceCells; a larger count offers nothing and returns false).
    bool OfferRestart(const TPiece& piece);

    // Window's thread, after Attach and before anything renders: the restarts of a saved
    // session, composed here in order (each one's superseded compositions first, dropped) and
    // put into the grid by the rendering thread just before their ticks, as compositions 1..N.
    // The first ComposeRestart cancels those still to come: they were composed before it.
    void Schedule(const std::vector<TRestartRequest>& restarts);
    const std::vector<TRestartRequest>& Scheduled() const { return ScheduledRequests; }
    // Before anything renders: the piece in the grid once every scheduled restart is taken up
    // (the attached one when none is scheduled).
    const TPiece& LastScheduled() const { return ScheduledPieces.empty() ? *InGrid : ScheduledPieces.back().Piece; }

    // Any thread: from now on each piece taken up is reported to `events` (null: not reported)
    // as a restart event with its tick, composition number and settings.
    void ReportTo(TSessionEventRing* events) { Events.store(events, std::memory_order_release); }

    // Rendering thread (the engine's OnTick): takes up an offered piece, then plays the column.
    void Tick();

    // Rendering thread, or the window's thread when nothing renders: if a piece is on offer,
    // erases the current piece from the grid, silences every voice, rewinds to step 0 and
    // writes the new piece. Returns whether it did. Never blocks, never allocates.
    bool ApplyPending();

    // Whether a piece is on offer that no ApplyPending has taken up yet.
    bool Pending() const;

    // The piece now in the grid. Read it on the rendering thread, or when nothing renders.
    const TPiece& Current() const { return *InGrid; }

    // Composition numbers tell the pieces apart: 0 for the piece attached, then 1, 2, ... for
    // the pieces scheduled, composed or offered, in order.
    // Rendering thread: the number of the piece now in the grid.
    uint32_t LiveSerial() const { return LiveComposition; }
    // Window's thread: the piece last offered (or attached) and its number. Until the next
    // offer nobody writes that slot, so it may be read while the sound plays.
    const TPiece& LastComposed() const { return Slots[LastSlot]; }
    uint32_t LastComposedSerial() const { return Offers[LastSlot].Composition; }
    const TComposerSettings& LastComposedSettings() const { return Offers[LastSlot].Settings; }
    // Window's thread: scheduled restart number `composition` (1..N) and its settings; null
    // when there is none of that number. Fixed once the sound starts.
    const TPiece* ScheduledPiece(uint32_t composition, TComposerSettings& settings) const;
    // This exchange's own number in the process: a reader of the numbers above can tell a new
    // exchange (whose numbers start again) from the one it read before.
    uint64_t Id() const { return OwnId; }

private:
    static constexpr uint32_t kFresh = 4;       // set: the shared slot holds an unread piece
    static constexpr uint32_t kSlotMask = 3;

    // What each slot's piece was composed as, for the restart event.
    struct TOffer {
        uint32_t Composition = 0;
        TComposerSettings Settings;
    };

    struct TScheduledPiece {
        int64_t Tick;
        TComposerSettings Settings;
        TPiece Piece;
    };

    void ApplyScheduled();
    void OfferSpare(const TComposerSettings& settings);
    void Report(uint32_t composition, const TComposerSettings& settings);

    TFlumbarraSynth* Synth = nullptr;
    const TPiece* InGrid = nullptr;              // the rendering thread's: a slot or a scheduled piece
    std::vector<TRestartRequest> ScheduledRequests;
    std::vector<TScheduledPiece> ScheduledPieces;   // fixed once the sound starts
    size_t NextScheduled = 0;                    // the rendering thread's
    std::atomic<bool> ScheduleCancelled{false};
    std::array<TPiece, 3> Slots;
    std::array<TOffer, 3> Offers;
    uint32_t Compositions = 0;                   // the window's thread's
    std::atomic<TSessionEventRing*> Events{nullptr};
    uint32_t SpareSlot = 0;                      // the window's thread's
    uint32_t CurrentSlot = 1;                    // the rendering thread's: in the grid
    uint32_t LiveComposition = 0;                // the rendering thread's: the piece in the grid
    uint32_t LastSlot = 1;                       // the window's thread's: last offered
    std::atomic<uint32_t> Shared{2};             // slot index | kFresh
    const uint64_t OwnId = NextId.fetch_add(1, std::memory_order_relaxed);
    static inline std::atomic<uint64_t> NextId{1};
};
