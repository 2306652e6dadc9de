#include "play_snapshot.h"

#include "piece_exchange.h"
#include "startup.h"

const TPlaySnapshot& TPlaySnapshots::Newest() {
    if (Shared.load(std::memory_order_relaxed) & kFresh) {
        // Acquire: the writer's fill of the slot taken here is visible.
        ReadSlot = Shared.exchange(ReadSlot, std::memory_order_acq_rel) & kSlotMask;
    }
    return Slots[ReadSlot];
}

void TPlaySnapshotPublisher::Attach(TFlumbarraSynth& synth, const TPieceExchange* exchange) {
    Synth = &synth;
    Exchange = exchange;
    Next = synth.Engine.OnTick;
    synth.Engine.OnTick = TEvent::Bind<&TPlaySnapshotPublisher::Tick>(this);
}

void TPlaySnapshotPublisher::Tick() {
    Next();   // a restart is taken up and the column is played: the gates are set
    const TAnalogMultiVoiceEngine& engine = Synth->Engine;
    const int32_t step = (Synth->Sequencer.Position - 1) & (kStepCount - 1);
    const uint32_t serial = Exchange ? Exchange->LiveSerial() : 0;
    const int64_t tick = Ticks++;
    Out.Publish([&](TPlaySnapshot& s) {
        s.Tick = tick;
        s.Frame = engine.RenderPos;
        s.Step = step;
        s.PieceSerial = serial;
        s.TickFrames = TickFramesFor(engine.Tempo, engine.SampleRate);
        int32_t sounding = 0;
        for (int v = 0; v < kVoiceCount; ++v) {
            const TAnalogVoice& voice = engine.Voices[v];
            // A note-on not yet taken up starts this tick; a note-off puts the voice into release.
            const bool silent = voice.Silent && !voice.NoteOn;
            const bool gate = !silent && !voice.NoteOff && (voice.NoteOn || voice.AmpStage != 2);
            s.Level[v] = voice.Silent || voice.NoteOn ? 0.0f : voice.AmpLevel;   // a note-on starts from 0
            s.Gate[v] = gate ? 1 : 0;
            sounding += silent ? 0 : 1;
        }
        s.Sounding = sounding;
    });
}
