// The audio device over a pulling stream: queued buffers are handed to the stream's real-time
// callback through lock-free rings, and played notifications are raised on a thread of the
// device's own. No thread of ours ever sits in a call that a stop cannot end, and every wait of
// Reset and Close has a time limit, so both return within a second whatever the device does.
//
// Road of a buffer: Write puts its header at the back of Queue; the stream's callback copies
// its frames out as the device asks for them (a buffer may span several callbacks, a callback
// several buffers) and, once the last frame is out, moves it to Played and wakes the notifier;
// the notifier raises kWaveDonePlaying, and the driver refills and writes it again from there.
//
// Owners: Queue's back end belongs to Write (under WriteLock), its front end and the Cb* state
// to the callback; Played's back end to the callback, its front end to the notifier. Reset and
// Close take the callback's things only by claiming its Gate while no call is under way (a call
// that comes meanwhile plays silence and touches nothing), and the notifier's end by Hold. A
// call still under way when the stop gives up waiting (Halt) keeps its things: the stop leaves
// the queue to it, and the call, as it leaves, hands back every buffer that was queued when
// the stop gave up (through Played and the notifier) and starts afresh.
// The callback takes no lock, allocates nothing and does no I/O: atomics, copies, one sem_post.
#pragma once

#include <semaphore.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "audio_device.h"
#include "audio_stream.h"

// A fixed ring of header addresses for one producer thread and one consumer thread.
class THeaderRing {
public:
    static constexpr uint32_t kCapacity = 64;   // above the driver's 16 buffers

    bool Push(TWaveHeader* header) {   // producer
        const uint32_t tail = Tail.load(std::memory_order_relaxed);
        if (tail - Head.load(std::memory_order_acquire) == kCapacity) return false;
        Items[tail % kCapacity] = header;
        Tail.store(tail + 1, std::memory_order_release);
        return true;
    }
    TWaveHeader* Front() const {   // consumer; nullptr when empty
        const uint32_t head = Head.load(std::memory_order_relaxed);
        return head == Tail.load(std::memory_order_acquire) ? nullptr : Items[head % kCapacity];
    }
    void Pop() { Head.store(Head.load(std::memory_order_relaxed) + 1, std::memory_order_release); }   // consumer
    uint32_t Taken() const { return Head.load(std::memory_order_relaxed); }   // consumer: headers popped in all
    uint32_t Pushed() const { return Tail.load(std::memory_order_acquire); }  // headers pushed in all
    TWaveHeader* At(uint32_t index) const {   // consumer; the index-th from the front, nullptr beyond the back
        const uint32_t head = Head.load(std::memory_order_relaxed);
        return index < Tail.load(std::memory_order_acquire) - head ? Items[(head + index) % kCapacity] : nullptr;
    }

private:
    std::array<TWaveHeader*, kCapacity> Items{};
    std::atomic<uint32_t> Head{0};   // next to take
    std::atomic<uint32_t> Tail{0};   // next free slot
};

// Time limits of a stop. Their sum stays well under the second a stop may take.
struct TStopLimits {
    std::chrono::milliseconds Fade{40};        // the callback fades out what plays
    std::chrono::milliseconds Halt{100};       // a callback under way leaves the buffers
    std::chrono::milliseconds Notifier{150};   // a played notification under way ends
    std::chrono::milliseconds Heard{150};      // the fade reaches the speaker before the stream goes
    std::chrono::milliseconds Shutdown{400};   // the platform lets go of the stream
    // Not part of a stop: the platform opens the stream (it may probe every device there is).
    std::chrono::milliseconds Open{3000};
};

class TCallbackDevice final : public TAudioDevice {
public:
    using TStreamFactory = std::function<std::unique_ptr<TAudioStream>()>;

    explicit TCallbackDevice(TStreamFactory factory, TStopLimits limits = {});
    ~TCallbackDevice() override;

    bool Open(const TWaveFormat& format, TWaveNotify notify, uintptr_t instance) override;
    void Prepare(TWaveHeader* header) override;
    void Unprepare(TWaveHeader* header) override;
    bool Write(TWaveHeader* header) override;
    // Fades out over 5 ms what is playing (16-bit PCM), hands every buffer back, and leaves the
    // stream open and silent: a later Write plays again.
    void Reset() override;
    void Close() override;
    double OutputLatency() const override;
    std::string LastError() const override;

    // Frames in the fade-out of a stop: 5 ms.
    static uint32_t FadeFrames(uint32_t sampleRate) { return sampleRate / 200; }
    // True when the last Close left the platform's shutdown still running after its time limit.
    bool ShutdownOverran() const { return Overran; }

private:
    enum TMode : int { kPlay, kFade, kSilent };
    // Who has the callback's things (Queue's front end, the Cb* state).
    enum TGate : int {
        kOut,        // nobody: the next call takes them
        kIn,         // a call under way
        kClaimed,    // a stop: calls play silence and touch nothing
        kInOwed,     // a call under way that a stop gave up on: it drops the queue as it leaves
    };

    static void PullThunk(void* context, void* out, uint32_t frames, bool ranDry);
    static void EndedThunk(void* context);
    void Pull(uint8_t* out, uint32_t frames, bool ranDry);   // the stream's real-time thread
    uint32_t CopyQueued(uint8_t* out, uint32_t frames, bool fade);
    void Retire(TWaveHeader* header);                  // callback: the header's last frame is out
    void NotifierLoop();
    // Fades, silences the callback, holds the notifier; every wait limited. True when the
    // callback's things are the stop's now (Gate claimed), false when a call under way kept them.
    bool Halt();
    void DropOwed();   // callback: hands back what was queued when a stop gave up on it
    bool OpenStream(std::unique_ptr<TAudioStream> stream, std::string& error);
    void SetError(std::string line);

    TStreamFactory Factory;
    TStopLimits Limits;

    // The user's thread (Open, Reset, Close) owns these.
    std::unique_ptr<TAudioStream> Stream;
    TWaveNotify Notify = nullptr;
    uintptr_t Instance = 0;
    TWaveFormat Format{};
    double Latency = 0.0;   // seconds
    std::thread Notifier;
    bool Overran = false;
    std::chrono::steady_clock::time_point FadeEnded{};   // when the last fade was seen to end

    // A shutdown that overran its limit, still running on its own thread.
    struct TShutdown {
        std::mutex Lock;
        std::condition_variable Done;
        bool Finished = false;

        void Finish() {
            std::lock_guard lock(Lock);
            Finished = true;
            Done.notify_all();
        }
        // True once finished, false when `limit` passed first.
        template <class TDuration>
        bool WaitFor(TDuration limit) {
            std::unique_lock lock(Lock);
            return Done.wait_for(lock, limit, [this] { return Finished; });
        }
    };
    std::shared_ptr<TShutdown> Closing;

    // Shared with the callback, lock-free.
    THeaderRing Queue;                        // written, not yet played out
    THeaderRing Played;                       // played out, notification not yet raised
    std::atomic<int64_t> QueuedFrames{0};     // frames in Queue not yet copied out
    std::atomic<int> Mode{kPlay};             // set by Reset and Close
    std::atomic<int> Gate{kOut};              // TGate
    std::atomic<uint32_t> DropUntil{0};       // Queue's Pushed() when a stop gave up on a call
    std::atomic<bool> FadeDone{false};        // the callback has finished a kFade
    std::atomic<bool> Ended{false};           // the stream stopped by itself
    std::atomic<bool> StreamOpen{false};      // Open .. Close: Write may queue
    std::atomic<uint32_t> LatencyFrames{0};   // the device's own buffer, frames
    sem_t Wake;                               // the notifier's: Played grew, or Ended

    // The callback's own (reset by Reset and Open while it is halted or not running).
    uint32_t CbOffset = 0;        // bytes of Queue's front already copied out
    bool CbStarted = false;       // playing; cleared when the queue runs dry
    uint32_t CbWaited = 0;        // silent frames output while a queue too short waited to start
    uint32_t CbFadePos = 0;       // frames of the fade done

    std::mutex WriteLock;   // Write and the handing back: the producer end of Queue

    // The notifier's hand-over with Reset and Close.
    mutable std::mutex NotifyLock;
    std::condition_variable NotifierIdle;
    bool Hold = false;        // Reset or Close own Played's front end
    bool Quit = false;
    bool Notifying = false;   // a notification is being raised
    bool Lost = false;        // the stream ended by itself: kWaveClosed raised
    std::string Error;
};
