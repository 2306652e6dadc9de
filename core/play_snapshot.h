// What is playing now, for whoever watches: once per tick the rendering thread publishes a
// small fixed-size snapshot (position, and per voice its amplitude level and gate), and a
// reader on another thread takes the newest one whenever it likes.
//
// Hand-over: a lock-free triple buffer of three snapshots, as for the restart's pieces. The
// rendering thread owns one slot (the one it writes), the reader owns one (the one it reads),
// the third travels between them through one atomic index with a "fresh" bit. Neither side
// waits, nothing is allocated after construction, and the sound is untouched: the publisher
// only reads the voices.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "event.h"
#include "multi_voice_engine.h"

class TPieceExchange;
struct TFlumbarraSynth;

struct TPlaySnapshot {
    int64_t Tick = -1;          // ticks begun since the publisher was attached; -1: none yet
    int64_t Frame = 0;          // the engine's RenderPos at the start of that tick, frames
    int32_t Step = 0;           // grid column the tick plays (0..16383)
    uint32_t PieceSerial = 0;   // TPieceExchange::LiveSerial of the piece in the grid
    int32_t TickFrames = 0;     // frames in a tick at the engine's tempo
    int32_t Sounding = 0;       // voices not silent
    // Per voice, as the tick begins: amplitude envelope level (0 for a silent voice, 0..1 in
    // the patch) and gate (1 from a note-on until its note-off, else 0).
    std::array<float, kVoiceCount> Level{};
    std::array<uint8_t, kVoiceCount> Gate{};
};

// The triple buffer. One thread writes (Publish), one other thread reads (Newest).
class TPlaySnapshots {
public:
    // Writer: fills the slot it owns with `fill(TPlaySnapshot&)` and offers it; a snapshot
    // offered earlier and not read is replaced.
    template <class Fill>
    void Publish(Fill&& fill) {
        fill(Slots[WriteSlot]);
        WriteSlot = Shared.exchange(WriteSlot | kFresh, std::memory_order_acq_rel) & kSlotMask;
    }

    // Reader: the newest snapshot published (Tick -1 before the first). The reference stays
    // valid and unchanged until the reader's next call.
    const TPlaySnapshot& Newest();

private:
    static constexpr uint32_t kFresh = 4;
    static constexpr uint32_t kSlotMask = 3;

    std::array<TPlaySnapshot, 3> Slots;
    uint32_t WriteSlot = 0;                 // the writer's
    uint32_t ReadSlot = 1;                  // the reader's
    std::atomic<uint32_t> Shared{2};        // slot index | kFresh
};

// The rendering thread's side: hooked into the engine's OnTick after whatever was bound there
// (the piece exchange's Tick, or the sequencer's), it lets that tick begin as before and then
// publishes the snapshot of the tick.
class TPlaySnapshotPublisher {
public:
    // While nothing renders: chains into synth.Engine.OnTick. `exchange` (may be null) names
    // the live piece. The publisher, the synth and the exchange must outlive every Render.
    void Attach(TFlumbarraSynth& synth, const TPieceExchange* exchange);

    // Rendering thread (the engine's OnTick).
    void Tick();

    TPlaySnapshots& Snapshots() { return Out; }

private:
    TFlumbarraSynth* Synth = nullptr;
    const TPieceExchange* Exchange = nullptr;
    TEvent Next;            // what OnTick did before
    int64_t Ticks = 0;      // ticks begun since Attach
    TPlaySnapshots Out;
};
