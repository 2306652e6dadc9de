#include "piece_exchange.h"

#include <algorithm>

void TPieceExchange::Attach(TFlumbarraSynth& synth) {
    Synth = &synth;
    Slots[CurrentSlot] = synth.Piece;
    Shared.store(Shared.load(std::memory_order_relaxed) & kSlotMask, std::memory_order_release);
    synth.Engine.OnTick = TEvent::Bind<&TPieceExchange::Tick>(this);
}

void TPieceExchange::ComposeRestart(const TComposerSettings& settings) {
    ComposeRestartPiece(Synth->Composer, settings, Slots[SpareSlot]);
    OfferSpare();
}

bool TPieceExchange::OfferRestart(const TPiece& piece) {
    if (piece.Count < 0 || piece.Count > kMaxPieceCells) return false;
    TPiece& spare = Slots[SpareSlot];
    std::copy_n(piece.Cells.begin(), piece.Count, spare.Cells.begin());
    spare.Count = piece.Count;
    OfferSpare();
    return true;
}

void TPieceExchange::OfferSpare() {
    // Release: the cells written into the spare slot are visible to whoever takes it with acquire.
    SpareSlot = Shared.exchange(SpareSlot | kFresh, std::memory_order_acq_rel) & kSlotMask;
}

void TPieceExchange::Tick() {
    ApplyPending();
    Synth->Sequencer.Tick();
}

bool TPieceExchange::ApplyPending() {
    if (!(Shared.load(std::memory_order_acquire) & kFresh)) return false;
    // The fresh bit is cleared only here, so the offer stays until the exchange below. The
    // current piece is erased while this thread still owns its slot; once given away, the
    // window's thread may compose into it at any moment.
    TEasySequencer& sequencer = Synth->Sequencer;
    TakeOutPiece(sequencer, Slots[CurrentSlot]);
    CurrentSlot = Shared.exchange(CurrentSlot, std::memory_order_acq_rel) & kSlotMask;
    WritePiece(sequencer, Slots[CurrentSlot]);
    return true;
}

bool TPieceExchange::Pending() const {
    return Shared.load(std::memory_order_acquire) & kFresh;
}
