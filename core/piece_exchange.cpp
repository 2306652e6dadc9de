/*
 * Swaps composed pieces into the sequencer's grid between ticks without locking. The composing
 * side fills the spare slot and exchanges its index into Shared with the fresh bit set; Tick sees
 * the bit, gives its own slot in return and writes the new piece before the sequencer plays.
 * Pieces composed ahead by Schedule wait for their exact tick unless an offer cancels them. Attach
 * must come first, since composing and ticking both go through Synth.
 */
#include "piece_exchange.h"

#include <algorithm>

void TPieceExchange::Attach(TFlumbarraSynth& synth) {
    Synth = &synth;
    Slots[CurrentSlot] = synth.Piece;
    InGrid = &Slots[CurrentSlot];
    Offers[CurrentSlot] = {0, synth.Composer.Settings};
    LastSlot = CurrentSlot;
    LiveComposition = 0;
    // Keeps the slot index but drops the fresh bit, so an offer made before attaching is not taken
    // up.
    Shared.store(Shared.load(std::memory_order_relaxed) & kSlotMask, std::memory_order_release);
    synth.Engine.OnTick = TEvent::Bind<&TPieceExchange::Tick>(this);
}

void TPieceExchange::Schedule(const std::vector<TRestartRequest>& restarts) {
    ScheduledRequests = restarts;
    ScheduledPieces = std::vector<TScheduledPiece>(restarts.size());
    NextScheduled = 0;
    auto dropped = std::make_unique<TPiece>();
    for (size_t i = 0; i < restarts.size(); ++i) {
        // Composed for their draws from the generator: without them the piece that is kept would
        // come out different.
        for (const TComposerSettings& superseded : restarts[i].Superseded)
            ComposeRestartPiece(Synth->Composer, superseded, *dropped);
        ComposeRestartPiece(Synth->Composer, restarts[i].Settings, ScheduledPieces[i].Piece);
        ScheduledPieces[i].Tick = restarts[i].Tick;
        ScheduledPieces[i].Settings = Synth->Composer.Settings;   // as clamped
    }
    // Later offers number on from here: after three scheduled pieces the next one is 4.
    Compositions = static_cast<uint32_t>(restarts.size());
    ScheduleCancelled.store(false, std::memory_order_release);
}

const TPiece* TPieceExchange::ScheduledPiece(uint32_t composition, TComposerSettings& settings) const {
    if (composition == 0 || composition > ScheduledPieces.size()) return nullptr;
    const TScheduledPiece& scheduled = ScheduledPieces[composition - 1];
    settings = scheduled.Settings;
    return &scheduled.Piece;
}

void TPieceExchange::ComposeRestart(const TComposerSettings& settings) {
    // Before the offer is published: from the tick that sees this offer on, no scheduled
    // piece is taken up any more.
    ScheduleCancelled.store(true, std::memory_order_relaxed);
    ComposeRestartPiece(Synth->Composer, settings, Slots[SpareSlot]);
    OfferSpare(Synth->Composer.Settings);
}

bool TPieceExchange::OfferRestart(const TPiece& piece) {
    // Refused before the schedule is cancelled, so a bad count leaves the scheduled restarts in
    // force.
    if (piece.Count < 0 || piece.Count > kMaxPieceCells) return false;
    ScheduleCancelled.store(true, std::memory_order_relaxed);
    TPiece& spare = Slots[SpareSlot];
    std::copy_n(piece.Cells.begin(), piece.Count, spare.Cells.begin());
    spare.Count = piece.Count;
    OfferSpare(Synth->Composer.Settings);
    return true;
}

void TPieceExchange::OfferSpare(const TComposerSettings& settings) {
    Offers[SpareSlot] = {++Compositions, settings};
    // Copied because the exchange below sets SpareSlot to another slot, whose offer is not this
    // one.
    const TOffer offer = Offers[SpareSlot];
    LastSlot = SpareSlot;
    // Release: the cells written into the spare slot are visible to whoever takes it with acquire.
    SpareSlot = Shared.exchange(SpareSlot | kFresh, std::memory_order_acq_rel) & kSlotMask;
    if (OnComposed) OnComposed(offer.Composition, offer.Settings);
}

void TPieceExchange::Tick() {
    if (!ApplyPending()) ApplyScheduled();
    Synth->Sequencer.Tick();
}

void TPieceExchange::ApplyScheduled() {
    if (NextScheduled >= ScheduledPieces.size() || ScheduleCancelled.load(std::memory_order_acquire)) return;
    const TAnalogMultiVoiceEngine& engine = Synth->Engine;
    // At tempo 120 and 44100 frames per second a tick is 1378 frames, so RenderPos 2756 is tick 2.
    const int64_t tick = engine.RenderPos / TickFramesFor(engine.Tempo, engine.SampleRate);
    const TScheduledPiece& next = ScheduledPieces[NextScheduled];
    // Needs an exact match, so requests must have strictly rising ticks: one that is passed over
    // holds back those after it.
    if (next.Tick != tick) return;
    ReplacePiece(Synth->Sequencer, *InGrid, next.Piece);
    // Points into ScheduledPieces, which must therefore not be resized while this piece is in the
    // grid.
    InGrid = &next.Piece;
    ++NextScheduled;
    LiveComposition = static_cast<uint32_t>(NextScheduled);
    Report(static_cast<uint32_t>(NextScheduled), next.Settings);
}

bool TPieceExchange::ApplyPending() {
    if (!(Shared.load(std::memory_order_acquire) & kFresh)) return false;
    // The fresh bit is cleared only here, so the offer stays until the exchange below. The
    // current piece is erased while this thread still owns its slot; once given away, the
    // window's thread may compose into it at any moment.
    TEasySequencer& sequencer = Synth->Sequencer;
    // InGrid may be a scheduled piece here; CurrentSlot is still this thread's own slot and is the
    // one given away.
    TakeOutPiece(sequencer, *InGrid);
    CurrentSlot = Shared.exchange(CurrentSlot, std::memory_order_acq_rel) & kSlotMask;
    InGrid = &Slots[CurrentSlot];
    WritePiece(sequencer, *InGrid);
    LiveComposition = Offers[CurrentSlot].Composition;
    Report(Offers[CurrentSlot].Composition, Offers[CurrentSlot].Settings);
    return true;
}

void TPieceExchange::Report(uint32_t composition, const TComposerSettings& settings) {
    TSessionEventRing* events = Events.load(std::memory_order_acquire);
    if (!events) return;
    const TAnalogMultiVoiceEngine& engine = Synth->Engine;
    TSessionEvent event;
    event.Kind = TSessionEvent::TKind::Restart;
    event.Composition = composition;
    event.Tick = engine.RenderPos / TickFramesFor(engine.Tempo, engine.SampleRate);   // the tick about to be mixed
    event.Frames = engine.PlayPos;
    event.Settings = settings;
    events->Push(event);
}

bool TPieceExchange::Pending() const {
    return Shared.load(std::memory_order_acquire) & kFresh;
}
