// Events leaving the rendering thread for the thread that keeps the session record: a restart
// taken up at a tick, the count of frames handed to the device, the sleep timer's end as the
// fill applies it, and a gap in the output. A single-producer,
// single-consumer ring of fixed-size events: the rendering thread never waits and never
// allocates; when the ring is full an event is dropped and counted, never blocked on.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>

#include "fractal_composer.h"

struct TSessionEvent {
    enum class TKind : uint8_t { Restart, Frames, Sleep, Gap };
    TKind Kind = TKind::Frames;
    uint32_t Composition = 0;     // Restart: the number of the restart composition taken up (from 1)
    int64_t Tick = 0;             // Restart: the tick it was taken up before (from 0)
    int64_t Frames = 0;           // frames handed out by the time of the event; Gap: the frame the
                                  // output was lost at (rendered frames before it, skipped ones included)
    TComposerSettings Settings;   // Restart: the settings it was composed with
    int64_t SleepEnd = -1;        // Sleep: from Frames on, the frame the sleep fade ends at; -1: no timer
    int64_t Skipped = 0;          // Gap: frames from there on that were never heard
    double Seconds = 0;           // Gap: how long nothing was heard
};

// The event for a gap the output told of as a fill begins: it was lost `framesBack` frames
// before the `handedOut` frames rendered so far (every frame handed to the output is one of
// the piece's).
inline TSessionEvent GapEvent(int64_t handedOut, int64_t framesBack, int64_t skipped, double seconds) {
    TSessionEvent gap;
    gap.Kind = TSessionEvent::TKind::Gap;
    gap.Frames = handedOut > framesBack ? handedOut - framesBack : 0;
    gap.Skipped = skipped;
    gap.Seconds = seconds;
    return gap;
}

class TSessionEventRing {
public:
    static constexpr uint32_t kCapacity = 1024;   // 24 s of restarts at one a tick, or 23 s of fills

    // Producer (rendering thread). False, and the event counted as dropped, when the ring is full.
    bool Push(const TSessionEvent& event) {
        const uint32_t tail = Tail.load(std::memory_order_relaxed);
        if (tail - Head.load(std::memory_order_acquire) == kCapacity) {
            Dropped.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        Slots[tail % kCapacity] = event;
        Tail.store(tail + 1, std::memory_order_release);
        return true;
    }

    // Consumer. False when empty.
    bool Pop(TSessionEvent& event) {
        const uint32_t head = Head.load(std::memory_order_relaxed);
        if (head == Tail.load(std::memory_order_acquire)) return false;
        event = Slots[head % kCapacity];
        Head.store(head + 1, std::memory_order_release);
        return true;
    }

    // Events lost to a full ring since construction; any loss makes the record incomplete.
    uint64_t DroppedCount() const { return Dropped.load(std::memory_order_relaxed); }

private:
    std::array<TSessionEvent, kCapacity> Slots{};
    alignas(64) std::atomic<uint32_t> Head{0};   // next to pop: the consumer's
    alignas(64) std::atomic<uint32_t> Tail{0};   // next to push: the producer's
    std::atomic<uint64_t> Dropped{0};
};

// The consumer's side of a ring on a thread of its own: the events are taken from the ring
// every few milliseconds and held here until the thread that keeps the record takes them,
// however long that thread is busy (a dialog, a slow file). A run of frame counts is held as
// its last one (each only raises the count), so what piles up is only the other events
// (restarts, sleep timer changes, gaps: a person's or a device's doing, a few a second at
// most), at most kMaxHeld of them (64 bytes each: 4 MiB); past that they count as lost.
class TSessionEventBuffer {
public:
    static constexpr size_t kMaxHeld = 65536;

    // The draining thread (the ring's only consumer while it runs).
    void TakeFrom(TSessionEventRing& ring) {
        const std::lock_guard<std::mutex> lock(Lock);
        for (TSessionEvent e; ring.Pop(e);) {
            if (e.Kind == TSessionEvent::TKind::Frames && !Held.empty() && Held.back().Kind == TSessionEvent::TKind::Frames)
                Held.back() = e;
            else if (Held.size() < kMaxHeld)
                Held.push_back(e);
            else
                ++Lost;
        }
        RingLost = ring.DroppedCount() - RingLostBefore;
    }

    // The record's keeper. False when nothing is held.
    bool Pop(TSessionEvent& event) {
        const std::lock_guard<std::mutex> lock(Lock);
        if (Held.empty()) return false;
        event = Held.front();
        Held.pop_front();
        return true;
    }

    // Events lost (to the ring's being full, or to this buffer's) so far.
    uint64_t DroppedCount() const {
        const std::lock_guard<std::mutex> lock(Lock);
        return Lost + RingLost;
    }

    // Anew for `ring`: nothing held, and no loss of the ring's before now counted.
    void Clear(const TSessionEventRing& ring) {
        const std::lock_guard<std::mutex> lock(Lock);
        Held.clear();
        Lost = 0;
        RingLost = 0;
        RingLostBefore = ring.DroppedCount();
    }

private:
    mutable std::mutex Lock;
    std::deque<TSessionEvent> Held;
    uint64_t Lost = 0;       // past kMaxHeld
    uint64_t RingLost = 0;         // the ring's losses when last drained, since Clear
    uint64_t RingLostBefore = 0;   // the ring's losses at Clear
};
