/*
 * Headers travel from Write through a queue to Run, which folds their bytes into the checksum,
 * marks them done and hands them back by notification. One mutex guards the queue, flags and
 * state, and is released around each notification so the callback can call Write. Reset and Close
 * wait for a running device-thread notification to end, so neither may be called from inside one.
 * After Reset nothing plays until the next Open.
 */
#include "free_running_device.h"

// Thread is the last member declared, so everything Run touches is initialised before it starts.
TFreeRunningDevice::TFreeRunningDevice() : Thread([this] { Run(); }) {}

TFreeRunningDevice::~TFreeRunningDevice() {
    {
        std::lock_guard lock(Lock);
        Quit = true;
    }
    Wake.notify_all();
    Thread.join();
}

bool TFreeRunningDevice::Open(const TWaveFormat& format, TWaveNotify notify, uintptr_t instance) {
    {
        std::lock_guard lock(Lock);
        if (Opened || format.FormatTag != kWaveFormatPcm) return false;
        Notify = notify;
        Instance = instance;
        Opened = true;
        // Sum and the played counts are not cleared: they run on across openings.
        Lost = LoseRequested = Halted = false;
        Queue.clear();
    }
    if (notify) notify(this, kWaveOpened, instance, 0, 0);
    return true;
}

void TFreeRunningDevice::Prepare(TWaveHeader* header) {
    std::lock_guard lock(Lock);
    header->Flags |= kWaveHeaderPrepared;
}

void TFreeRunningDevice::Unprepare(TWaveHeader* header) {
    std::lock_guard lock(Lock);
    if (!(header->Flags & kWaveHeaderInQueue)) header->Flags &= ~kWaveHeaderPrepared;
}

bool TFreeRunningDevice::Write(TWaveHeader* header) {
    {
        std::lock_guard lock(Lock);
        // A header already in the queue is refused, so it can never be queued twice.
        if (!Opened || !(header->Flags & kWaveHeaderPrepared) || (header->Flags & kWaveHeaderInQueue)) return false;
        header->Flags = (header->Flags | kWaveHeaderInQueue) & ~kWaveHeaderDone;
        Queue.push_back(header);
    }
    Wake.notify_one();
    return true;
}

void TFreeRunningDevice::Run() {
    std::unique_lock lock(Lock);
    while (true) {
        Wake.wait(lock, [this] { return Quit || LoseRequested || (Opened && !Lost && !Halted && !Queue.empty()); });
        if (Quit) return;
        if (LoseRequested) {
            // Cleared under the same lock that sets Playing, so Close cannot slip in between the
            // request and its notification.
            LoseRequested = false;
            Lost = true;
            const TWaveNotify notify = Notify;
            Playing = true;
            lock.unlock();
            if (notify) notify(this, kWaveClosed, Instance, 0, 0);
            lock.lock();
            Playing = false;
            Idle.notify_all();
            continue;
        }
        TWaveHeader* header = Queue.front();
        Queue.pop_front();
        const auto* bytes = reinterpret_cast<const unsigned char*>(header->Data);
        // Sum carries over between buffers: two buffers of 2 bytes give the same checksum as one
        // of the same 4 bytes.
        for (uint32_t i = 0; i < header->BufferLength; ++i) Sum = (Sum ^ bytes[i]) * 1099511628211ull;
        PlayedBytes.fetch_add(header->BufferLength, std::memory_order_relaxed);
        PlayedBuffers.fetch_add(1, std::memory_order_relaxed);
        // The flags change before the notification, since Write refuses a header still marked as
        // queued.
        header->Flags = (header->Flags & ~kWaveHeaderInQueue) | kWaveHeaderDone;
        const TWaveNotify notify = Notify;
        Playing = true;
        lock.unlock();
        // The driver refills and queues the buffer again from inside this notification.
        if (notify) notify(this, kWaveDonePlaying, Instance, reinterpret_cast<uintptr_t>(header), 0);
        lock.lock();
        Playing = false;
        Idle.notify_all();
    }
}

void TFreeRunningDevice::Lose() {
    {
        std::lock_guard lock(Lock);
        if (!Opened || Lost) return;
        LoseRequested = true;
    }
    Wake.notify_all();
}

void TFreeRunningDevice::Reset() {
    std::deque<TWaveHeader*> handedBack;
    TWaveNotify notify;
    {
        std::unique_lock lock(Lock);
        // When Reset returns, no notification of the device thread is under way or to come.
        Halted = true;
        Idle.wait(lock, [this] { return !Playing; });
        // Swapped out so that a Write from the callbacks below goes into the fresh queue, not the
        // list being walked.
        handedBack.swap(Queue);
        for (TWaveHeader* header : handedBack) {
            header->Flags = (header->Flags & ~kWaveHeaderInQueue) | kWaveHeaderDone;
        }
        notify = Notify;
    }
    for (TWaveHeader* header : handedBack) {
        if (notify) notify(this, kWaveDonePlaying, Instance, reinterpret_cast<uintptr_t>(header), 0);
    }
}

void TFreeRunningDevice::Close() {
    TWaveNotify notify;
    bool closedAlready;
    {
        std::unique_lock lock(Lock);
        if (!Opened) return;
        Halted = true;
        // A requested loss is waited for too, so kWaveClosed is raised once, by the device thread
        // or here.
        Idle.wait(lock, [this] { return !Playing && !LoseRequested; });
        closedAlready = Lost;   // the loss has raised kWaveClosed
        Opened = false;
        Queue.clear();
        notify = Notify;
        Notify = nullptr;
    }
    if (notify && !closedAlready) notify(this, kWaveClosed, Instance, 0, 0);
}

std::string TFreeRunningDevice::LastError() const {
    std::lock_guard lock(Lock);
    // Lost outlives Close, so the reason stays readable until the next Open.
    return Lost ? "free-running device lost" : "";
}

uint64_t TFreeRunningDevice::Checksum() const {
    std::lock_guard lock(Lock);
    return Sum;
}
