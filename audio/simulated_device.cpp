/*
 * Keeps a queue of buffer headers in memory and moves it only when called, so every notification
 * is raised on the calling thread. Headers enter through Write and leave through PlayNext or Reset
 * with the done flag set. State changes happen under Lock, and Notify is called after it is
 * released, because a handler may call Write, which takes the same non-recursive mutex.
 */
#include "simulated_device.h"

#include <algorithm>

bool TSimulatedDevice::Open(const TWaveFormat& format, TWaveNotify notify, uintptr_t instance) {
    {
        std::lock_guard lock(Lock);
        // A lost device still counts as opened, so it needs a Close before it can be opened again.
        if (FailOpen || Opened) {
            Error = FailOpen ? "simulated device refuses to open" : "simulated device already open";
            return false;
        }
        OpenedFormat = format;
        Notify = notify;
        Instance = instance;
        Opened = true;
        Lost = false;
        Queue.clear();
        Error.clear();
        ++Opens;
    }
    if (Notify) Notify(this, kWaveOpened, Instance, 0, 0);
    return true;
}

void TSimulatedDevice::Prepare(TWaveHeader* header) {
    std::lock_guard lock(Lock);
    header->Flags |= kWaveHeaderPrepared;
    ++Prepares;
}

void TSimulatedDevice::Unprepare(TWaveHeader* header) {
    std::lock_guard lock(Lock);
    if (!(header->Flags & kWaveHeaderInQueue)) header->Flags &= ~kWaveHeaderPrepared;
    ++Unprepares;
}

bool TSimulatedDevice::Write(TWaveHeader* header) {
    std::lock_guard lock(Lock);
    // Loss is not checked here: a header written after Lose is queued and stays there until Reset
    // hands it back or Close drops it.
    if (!Opened || !(header->Flags & kWaveHeaderPrepared) || (header->Flags & kWaveHeaderInQueue))
        return false;
    header->Flags = (header->Flags | kWaveHeaderInQueue) & ~kWaveHeaderDone;
    Queue.push_back(header);
    Writes.push_back(header);
    return true;
}

bool TSimulatedDevice::PlayNext() {
    TWaveHeader* header = nullptr;
    bool lose = false;
    {
        std::lock_guard lock(Lock);
        if (!Opened || Lost || Queue.empty()) return false;
        // With LoseAfterPlays at 3, three calls play and the fourth, if a buffer is queued, loses
        // the device and leaves that buffer queued. Open does not clear PlayedHeaders, so plays
        // from earlier openings count too.
        if (LoseAfterPlays >= 0 && static_cast<int32_t>(PlayedHeaders.size()) >= LoseAfterPlays) {
            lose = true;
        } else {
            header = Queue.front();
            Queue.erase(Queue.begin());
            const auto* samples = reinterpret_cast<const int16_t*>(header->Data);
            // Copied before the notification, since the handler may refill the same memory; 4096
            // bytes give 2048 samples.
            PlayedData.emplace_back(samples, samples + header->BufferLength / 2);
            PlayedHeaders.push_back(header);
            header->Flags = (header->Flags & ~kWaveHeaderInQueue) | kWaveHeaderDone;
        }
    }
    if (lose) {
        Lose();
        return false;
    }
    if (Notify) Notify(this, kWaveDonePlaying, Instance, reinterpret_cast<uintptr_t>(header), 0);
    return true;
}

void TSimulatedDevice::Lose() {
    {
        std::lock_guard lock(Lock);
        if (!Opened || Lost) return;
        Lost = true;
        Error = "simulated device lost";
    }
    if (Notify) Notify(this, kWaveClosed, Instance, 0, 0);
}

void TSimulatedDevice::TellGap(const TWaveGap& gap) {
    {
        std::lock_guard lock(Lock);
        if (!Opened || Lost) return;
    }
    if (Notify) Notify(this, kWaveGap, Instance, reinterpret_cast<uintptr_t>(&gap), 0);
}

void TSimulatedDevice::Reset() {
    std::vector<TWaveHeader*> handBack;
    {
        std::lock_guard lock(Lock);
        if (!Opened) return;
        ++Resets;
        // Emptying Queue first lets a handler write a header again during the loop below without
        // disturbing the iteration.
        handBack.swap(Queue);
        for (TWaveHeader* header : handBack)
            header->Flags = (header->Flags & ~kWaveHeaderInQueue) | kWaveHeaderDone;
        HandedBack.insert(HandedBack.end(), handBack.begin(), handBack.end());
    }
    for (TWaveHeader* header : handBack)
        if (Notify) Notify(this, kWaveDonePlaying, Instance, reinterpret_cast<uintptr_t>(header), 0);
}

void TSimulatedDevice::Close() {
    bool notify = false;
    {
        std::lock_guard lock(Lock);
        if (!Opened) return;
        Opened = false;
        // Lose has already raised kWaveClosed, so a lost device closes without a second one.
        notify = !Lost;
        Queue.clear();
        ++Closes;
    }
    if (notify && Notify) Notify(this, kWaveClosed, Instance, 0, 0);
}

std::string TSimulatedDevice::LastError() const {
    std::lock_guard lock(Lock);
    return Error;
}

int32_t TSimulatedDevice::QueuedCount() const {
    std::lock_guard lock(Lock);
    return static_cast<int32_t>(Queue.size());
}

bool TSimulatedDevice::IsOpen() const {
    std::lock_guard lock(Lock);
    return Opened && !Lost;
}
