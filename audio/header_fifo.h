// Pieces the device implementations share: a fixed ring of queued buffer headers (the queues
// never allocate once a device exists), and keeping signals off a device's own threads.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <array>

#include "audio_device.h"

struct THeaderFifo {
    static constexpr int kCapacity = 64;
    std::array<TWaveHeader*, kCapacity> Items{};
    int Head = 0;
    int Count = 0;

    bool Push(TWaveHeader* header) {
        if (Count == kCapacity) return false;
        Items[(Head + Count) % kCapacity] = header;
        ++Count;
        return true;
    }
    TWaveHeader* Front() const { return Items[Head]; }
    TWaveHeader* Pop() {
        TWaveHeader* header = Items[Head];
        Head = (Head + 1) % kCapacity;
        --Count;
        return header;
    }
};

// A device's threads take no signals: Ctrl+C and the like go to the program's own threads.
inline void BlockSignalsOnThisThread() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
}
