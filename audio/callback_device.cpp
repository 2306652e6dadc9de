#include "callback_device.h"

#include "realtime_priority.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

using TClock = std::chrono::steady_clock;

// The device's threads, and those the platform starts while a stream opens, take no signals:
// Ctrl+C and the like go to the program's own threads.
class TSignalsBlocked {
public:
    TSignalsBlocked() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &Previous);
    }
    ~TSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &Previous, nullptr); }

private:
    sigset_t Previous;
};

// Waits until `done` holds or `limit` has passed, napping 1 ms at a time. True when it held.
template <class TDone>
bool PollFor(std::chrono::milliseconds limit, TDone done) {
    const auto deadline = TClock::now() + limit;
    while (!done()) {
        if (TClock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void MarkDone(TWaveHeader* header) { header->Flags = (header->Flags & ~kWaveHeaderInQueue) | kWaveHeaderDone; }

}  // namespace

TCallbackDevice::TCallbackDevice(TStreamFactory factory, TStopLimits limits)
    : Factory(std::move(factory)), Limits(limits) {
    sem_init(&Wake, 0, 0);
}

TCallbackDevice::~TCallbackDevice() {
    Close();
    // A shutdown still hanging may yet call back into the device: its semaphore stays.
    if (!Closing) sem_destroy(&Wake);
}

void TCallbackDevice::SetError(std::string line) {
    std::lock_guard lock(NotifyLock);
    Error = std::move(line);
}

bool TCallbackDevice::Open(const TWaveFormat& format, TWaveNotify notify, uintptr_t instance) {
    if (Stream) {
        SetError("the audio output is already open");
        return false;
    }
    if (Closing) {
        // The last stream's shutdown overran: the platform may not be opened again under it.
        if (!Closing->WaitFor(Limits.Shutdown)) {
            SetError("the audio output is still closing; try again later");
            return false;
        }
        Closing.reset();
    }
    if (format.BlockAlign == 0 || format.SamplesPerSec == 0) {
        SetError("unsupported PCM format");
        return false;
    }

    // Nothing runs but this thread: the rings and the callback's state start afresh.
    while (sem_trywait(&Wake) == 0) {
    }
    while (Queue.Front()) Queue.Pop();
    while (Played.Front()) Played.Pop();
    QueuedFrames = 0;
    FadeDone = false;
    Ended = false;
    Gate = kOut;
    DropUntil = 0;
    CbOffset = CbWaited = CbFadePos = 0;
    CbStarted = false;
    LatencyFrames = 0;
    Format = format;
    Notify = notify;
    Instance = instance;
    {
        std::lock_guard lock(NotifyLock);
        Hold = Quit = Notifying = Lost = false;
        Error.clear();
    }
    Mode = kPlay;

    std::string error;
    if (!OpenStream(Factory(), error)) {
        Mode = kSilent;
        SetError(error);
        return false;
    }
    {
        TSignalsBlocked blocked;
        Notifier = std::thread([this] { RaiseThisThreadToRealtime(); NotifierLoop(); });
    }
    Latency = Stream->Latency();
    StreamOpen = true;
    // Read by the callback only once a buffer is queued, which happens after this store.
    LatencyFrames.store(static_cast<uint32_t>(Latency * format.SamplesPerSec), std::memory_order_release);
    if (Notify) Notify(this, kWaveOpened, Instance, 0, 0);
    return true;
}

bool TCallbackDevice::OpenStream(std::unique_ptr<TAudioStream> stream, std::string& error) {
    if (!stream) {
        error = "the audio output could not be created";
        return false;
    }
    // The platform opens the stream on a thread of its own whose signals are blocked, so that
    // the threads it starts take none, while the caller's thread still takes Ctrl+C. An open
    // that overruns its limit (a driver waiting on a sound server that does not answer) is
    // given up; its thread shuts the stream down once the platform returns, and the next Open
    // waits for that as for an overrun shutdown.
    struct TOpening {
        std::mutex Lock;
        std::condition_variable Done;
        bool Finished = false;
        bool Abandoned = false;
        bool Opened = false;
        std::string Error;
        std::unique_ptr<TAudioStream> Stream;
    };
    auto opening = std::make_shared<TOpening>();
    auto abandoned = std::make_shared<TShutdown>();
    opening->Stream = std::move(stream);
    std::thread([this, opening, abandoned, format = Format] {
        TSignalsBlocked blocked;
        std::string openError;
        const bool opened = opening->Stream->Open(format, &PullThunk, &EndedThunk, this, openError);
        std::unique_lock lock(opening->Lock);
        opening->Opened = opened;
        opening->Error = std::move(openError);
        opening->Finished = true;
        opening->Done.notify_all();
        if (!opening->Abandoned) return;
        std::unique_ptr<TAudioStream> late = std::move(opening->Stream);
        lock.unlock();
        if (opened) late->Shutdown();
        late.reset();
        abandoned->Finish();
    }).detach();
    std::unique_lock lock(opening->Lock);
    if (!opening->Done.wait_for(lock, Limits.Open, [&] { return opening->Finished; })) {
        opening->Abandoned = true;
        Mode = kSilent;   // a stream that opens late plays silence until its shutdown
        Closing = abandoned;
        error = "the audio output did not open within " +
                std::to_string(std::chrono::duration<double>(Limits.Open).count()).substr(0, 3) + " s";
        return false;
    }
    if (!opening->Opened) {
        error = opening->Error;
        return false;
    }
    Stream = std::move(opening->Stream);
    return true;
}

void TCallbackDevice::Prepare(TWaveHeader* header) {
    std::lock_guard lock(WriteLock);
    header->Flags |= kWaveHeaderPrepared;
}

void TCallbackDevice::Unprepare(TWaveHeader* header) {
    std::lock_guard lock(WriteLock);
    if (!(header->Flags & kWaveHeaderInQueue)) header->Flags &= ~kWaveHeaderPrepared;
}

bool TCallbackDevice::Write(TWaveHeader* header) {
    std::lock_guard lock(WriteLock);
    if (!StreamOpen || !(header->Flags & kWaveHeaderPrepared) || (header->Flags & kWaveHeaderInQueue))
        return false;
    const uint32_t flags = header->Flags;
    header->Flags = (flags | kWaveHeaderInQueue) & ~kWaveHeaderDone;
    if (!Queue.Push(header)) {
        header->Flags = flags;
        return false;
    }
    // Counted after the push: the callback may see a header before its frames, never the reverse.
    QueuedFrames.fetch_add(header->BufferLength / Format.BlockAlign, std::memory_order_release);
    return true;
}

void TCallbackDevice::PullThunk(void* context, void* out, uint32_t frames, bool ranDry) {
    static_cast<TCallbackDevice*>(context)->Pull(static_cast<uint8_t*>(out), frames, ranDry);
}

void TCallbackDevice::EndedThunk(void* context) {
    auto* device = static_cast<TCallbackDevice*>(context);
    device->Ended.store(true);
    sem_post(&device->Wake);
}

void TCallbackDevice::Retire(TWaveHeader* header) {
    MarkDone(header);
    Played.Push(header);   // room: a header sits in Played at most once
    sem_post(&Wake);       // async-signal-safe, takes no lock
}

uint32_t TCallbackDevice::CopyQueued(uint8_t* out, uint32_t frames, bool fade) {
    const uint32_t align = Format.BlockAlign;
    const uint32_t fadeFrames = FadeFrames(Format.SamplesPerSec);
    const uint32_t limit = fade ? std::min(frames, fadeFrames - std::min(CbFadePos, fadeFrames)) : frames;
    uint32_t copied = 0;
    while (copied < limit) {
        TWaveHeader* header = Queue.Front();
        if (!header) break;
        const uint32_t length = header->BufferLength - header->BufferLength % align;
        const uint32_t n = std::min((length - CbOffset) / align, limit - copied);
        uint8_t* to = out + size_t{copied} * align;
        std::memcpy(to, header->Data + CbOffset, size_t{n} * align);
        if (fade && Format.BitsPerSample == 16) {
            // A straight ramp from full level to nothing over the fade's frames.
            auto* samples = reinterpret_cast<int16_t*>(to);
            const uint32_t channels = align / 2;
            for (uint32_t i = 0; i < n; ++i) {
                const int32_t gain = static_cast<int32_t>(fadeFrames - (CbFadePos + i));
                for (uint32_t c = 0; c < channels; ++c) {
                    int16_t& s = samples[size_t{i} * channels + c];
                    s = static_cast<int16_t>(s * gain / static_cast<int32_t>(fadeFrames));
                }
            }
        }
        CbOffset += n * align;
        copied += n;
        if (fade) CbFadePos += n;
        QueuedFrames.fetch_sub(n, std::memory_order_relaxed);
        if (CbOffset >= length) {
            Queue.Pop();
            CbOffset = 0;
            Retire(header);
        }
    }
    return copied;
}

void TCallbackDevice::DropOwed() {
    // Everything that was queued when the stop gave up goes back through Played, as if played;
    // what was written after it stays.
    const uint32_t align = Format.BlockAlign;
    const uint32_t until = DropUntil.load(std::memory_order_acquire);
    while (Queue.Taken() != until) {
        TWaveHeader* header = Queue.Front();
        if (!header) break;
        const uint32_t length = header->BufferLength - header->BufferLength % align;
        QueuedFrames.fetch_sub((length - std::min(CbOffset, length)) / align, std::memory_order_relaxed);
        Queue.Pop();
        CbOffset = 0;
        Retire(header);
    }
    CbOffset = CbWaited = CbFadePos = 0;
    CbStarted = false;
}

void TCallbackDevice::Pull(uint8_t* out, uint32_t frames, bool ranDry) {
    // The Gate, then Mode, both sequentially consistent: Halt stores Mode, then claims the Gate
    // while no call is under way, so every call that gets in after that sees the new Mode.
    int gate = kOut;
    if (!Gate.compare_exchange_strong(gate, kIn)) {
        // A stop has the callback's things: silence, nothing touched.
        std::memset(out, Format.BitsPerSample == 8 ? 0x80 : 0, size_t{frames} * Format.BlockAlign);
        return;
    }
    const int mode = Mode.load();
    uint32_t done = 0;
    if (mode == kPlay) {
        // A fresh (or drained) queue starts once it covers the device's own buffer and two
        // calls more, so the burst that fills the device does not run it dry and tear the music
        // with a gap; a queue that never grows that long starts after 100 ms. A device that ran
        // dry refills its whole buffer at once: that burst is such a start too, so the music
        // goes on after one stretch of silence where it stopped.
        if (ranDry && CbStarted) {
            CbStarted = false;
            CbWaited = 0;
        }
        if (!CbStarted) {
            const int64_t queued = QueuedFrames.load(std::memory_order_acquire);
            const int64_t wanted = int64_t{LatencyFrames.load(std::memory_order_acquire)} + 2 * int64_t{frames};
            if (queued > 0 && (queued >= wanted || CbWaited >= Format.SamplesPerSec / 10)) {
                CbStarted = true;
                CbWaited = 0;
            } else if (queued > 0) {
                CbWaited += frames;
            }
        }
        if (CbStarted) {
            done = CopyQueued(out, frames, false);
            if (done < frames) CbStarted = false;   // ran dry: an underrun
        }
    } else if (mode == kFade && !FadeDone.load(std::memory_order_relaxed)) {
        if (CbStarted) done = CopyQueued(out, frames, true);
        if (!CbStarted || done < frames || CbFadePos >= FadeFrames(Format.SamplesPerSec)) FadeDone.store(true);
    }
    // Silence: 0x80 for unsigned 8-bit samples, zero bytes otherwise.
    std::memset(out + size_t{done} * Format.BlockAlign, Format.BitsPerSample == 8 ? 0x80 : 0,
                size_t{frames - done} * Format.BlockAlign);
    gate = kIn;
    if (!Gate.compare_exchange_strong(gate, kOut)) {
        // A stop gave up waiting for this call and left the queue to it.
        DropOwed();
        Gate.store(kOut);
    }
}

void TCallbackDevice::NotifierLoop() {
    std::unique_lock lock(NotifyLock);
    for (;;) {
        if (Quit) return;
        if (!Hold) {
            if (Ended.load() && !Lost) {
                // The device or the sound server is gone: nothing more is played or refilled.
                Lost = true;
                Error = "the audio output was lost: the device stopped taking sound";
                Notifying = true;
                lock.unlock();
                if (Notify) Notify(this, kWaveClosed, Instance, 0, 0);
                lock.lock();
                Notifying = false;
                NotifierIdle.notify_all();
                continue;
            }
            if (TWaveHeader* header = Played.Front()) {
                Played.Pop();
                Notifying = true;
                lock.unlock();
                if (Notify) Notify(this, kWaveDonePlaying, Instance, reinterpret_cast<uintptr_t>(header), 0);
                lock.lock();
                Notifying = false;
                NotifierIdle.notify_all();
                continue;
            }
        }
        lock.unlock();
        // Woken by the callback; the time limit only bounds how long a Quit may go unseen.
        timespec deadline{};
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_nsec += 100'000'000;
        if (deadline.tv_nsec >= 1'000'000'000) {
            deadline.tv_nsec -= 1'000'000'000;
            ++deadline.tv_sec;
        }
        sem_clockwait(&Wake, CLOCK_MONOTONIC, &deadline);
        lock.lock();
    }
}

bool TCallbackDevice::Halt() {
    // Nothing queued, nothing sounding: no fade to wait for.
    if (Mode.load() == kPlay && QueuedFrames.load() > 0) {
        FadeDone = false;
        Mode = kFade;
        // A stalled device makes no call: then there is nothing to fade, nor to wait for.
        if (PollFor(Limits.Fade, [&] { return FadeDone.load(); })) FadeEnded = TClock::now();
    }
    Mode = kSilent;
    const auto deadline = TClock::now() + Limits.Halt;
    bool claimed = false;
    for (;;) {
        int gate = kOut;
        if (Gate.compare_exchange_strong(gate, kClaimed) || gate == kClaimed) {
            claimed = true;
            break;
        }
        if (gate == kInOwed || TClock::now() >= deadline) {
            // The call under way keeps the queue and drops what is in it now as it leaves.
            {
                std::lock_guard lock(WriteLock);
                DropUntil.store(Queue.Pushed(), std::memory_order_release);
            }
            gate = kIn;
            if (Gate.compare_exchange_strong(gate, kInOwed) || gate == kInOwed) break;
            continue;   // it left meanwhile: claim it
        }
        std::this_thread::yield();
    }
    std::unique_lock lock(NotifyLock);
    Hold = true;
    NotifierIdle.wait_for(lock, Limits.Notifier, [&] { return !Notifying; });
    return claimed;
}

void TCallbackDevice::Reset() {
    if (!Stream) return;
    const bool claimed = Halt();
    // Hand back in play order: first what was played out but not yet notified, then the queue
    // (a call the stop gave up on hands the queue back itself as it leaves).
    std::array<TWaveHeader*, 2 * THeaderRing::kCapacity> handBack{};
    size_t count = 0;
    while (TWaveHeader* header = Played.Front()) {
        Played.Pop();
        handBack[count++] = header;
    }
    if (claimed) {
        std::lock_guard lock(WriteLock);
        while (TWaveHeader* header = Queue.Front()) {
            Queue.Pop();
            MarkDone(header);
            handBack[count++] = header;
        }
        QueuedFrames = 0;
        CbOffset = CbWaited = CbFadePos = 0;
        CbStarted = false;
    }
    for (size_t i = 0; i < count; ++i)
        if (Notify) Notify(this, kWaveDonePlaying, Instance, reinterpret_cast<uintptr_t>(handBack[i]), 0);
    {
        std::lock_guard lock(NotifyLock);
        Hold = false;
    }
    FadeDone = false;
    Mode = kPlay;   // the stream plays silence until something is written again
    if (claimed) Gate.store(kOut);
    sem_post(&Wake);
}

void TCallbackDevice::Close() {
    if (!Stream) return;
    // Claimed, the Gate stays so: a platform whose shutdown overruns may call on, into silence.
    const bool claimed = Halt();
    {
        std::lock_guard lock(NotifyLock);
        Quit = true;
    }
    sem_post(&Wake);
    Notifier.join();   // it waits at most 100 ms at a time and saw Quit
    StreamOpen = false;

    // Let the fade reach the speaker before the platform drops what it still buffers.
    if (FadeEnded != TClock::time_point{}) {
        const auto heard = std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(Latency));
        std::this_thread::sleep_until(FadeEnded + std::min<TClock::duration>(heard, Limits.Heard));
        FadeEnded = {};
    }

    // The platform may hang in its shutdown (a stalled sound server): it runs on a thread of
    // its own, and is left to finish there when it overruns the limit.
    auto shutdown = std::make_shared<TShutdown>();
    std::thread([stream = std::move(Stream), shutdown]() mutable {
        {
            TSignalsBlocked blocked;
            stream->Shutdown();
            stream.reset();
        }
        shutdown->Finish();
    }).detach();
    Overran = !shutdown->WaitFor(Limits.Shutdown);
    if (Overran) Closing = shutdown;

    // Whatever is still queued stays unplayed; the headers go back to the driver's hands (a
    // call the stop gave up on drops the queue itself as it leaves).
    if (claimed) {
        while (TWaveHeader* header = Queue.Front()) {
            Queue.Pop();
            header->Flags &= ~kWaveHeaderInQueue;
        }
        QueuedFrames = 0;
    }
    while (Played.Front()) Played.Pop();
    bool lost = false;
    {
        std::lock_guard lock(NotifyLock);
        lost = Lost;
    }
    if (!lost && Notify) Notify(this, kWaveClosed, Instance, 0, 0);
}

double TCallbackDevice::OutputLatency() const { return Stream ? Latency : 0.0; }

std::string TCallbackDevice::LastError() const {
    std::lock_guard lock(NotifyLock);
    return Error;
}
