#include "piece_exchange.h"

void TPieceExchange::Attach(TFlumbarraSynth& synth) {
    Synth = &synth;
    Slots[CurrentSlot] = synth.Piece;
    Shared.store(Shared.load(std::memory_order_relaxed) & kSlotMask, std::memory_order_release);
    synth.Engine.OnTick = TEvent::Bind<&TPieceExchange::Tick>(this);
}

void TPieceExchange::ComposeRestart(const TComposerSettings& settings) {
    ComposeRestartPiece(Synth->Composer, settings, Slots[SpareSlot]);
    Offers[SpareSlot] = {++Compositions, Synth->Composer.Settings};
    const TOffer offer = Offers[SpareSlot];
    // Release: the cells written above are visible to whoever takes the slot with acquire.
    SpareSlot = Shared.exchange(SpareSlot | kFresh, std::memory_order_acq_rel) & kSlotMask;
    if (OnComposed) OnComposed(offer.Composition, offer.Settings);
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
    if (TSessionEventRing* events = Events.load(std::memory_order_acquire)) {
        const TAnalogMultiVoiceEngine& engine = Synth->Engine;
        TSessionEvent event;
        event.Kind = TSessionEvent::TKind::Restart;
        event.Composition = Offers[CurrentSlot].Composition;
        event.Tick = engine.RenderPos / TickFramesFor(engine.Tempo, engine.SampleRate);   // the tick about to be mixed
        event.Frames = engine.PlayPos;
        event.Settings = Offers[CurrentSlot].Settings;
        events->Push(event);
    }
    return true;
}

bool TPieceExchange::Pending() const {
    return Shared.load(std::memory_order_acquire) & kFresh;
}
