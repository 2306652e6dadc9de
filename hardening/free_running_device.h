// A device for long and fast runs: it plays every queued buffer as soon as it is queued, on a
// notification thread of its own, as fast as the filling keeps up. It keeps no copy of what it
// plays, only counts and a running checksum, so its memory stays the same for days of audio.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "audio_device.h"

class TFreeRunningDevice final : public TAudioDevice {
public:
    TFreeRunningDevice();
    ~TFreeRunningDevice() override;

    bool Open(const TWaveFormat& format, TWaveNotify notify, uintptr_t instance) override;
    void Prepare(TWaveHeader* header) override;
    void Unprepare(TWaveHeader* header) override;
    bool Write(TWaveHeader* header) override;
    void Reset() override;
    void Close() override;
    double OutputLatency() const override { return 0.0; }
    std::string LastError() const override;

    // The device disappears mid-stream: kWaveClosed is raised on the device thread, nothing is
    // played any more; the queued buffers stay queued until Reset or Close.
    void Lose();

    // Bytes played since construction (a buffer counts once played) and their checksum (FNV-1a
    // over the bytes in play order).
    std::atomic<uint64_t> PlayedBytes{0};
    std::atomic<uint64_t> PlayedBuffers{0};
    uint64_t Checksum() const;

private:
    void Run();   // the notification thread

    mutable std::mutex Lock;
    std::condition_variable Wake;    // a buffer was queued, or the thread should end
    std::condition_variable Idle;    // the thread has handed a buffer back (or stopped playing)
    std::deque<TWaveHeader*> Queue;  // at most the driver's 16 headers: no growth in steady state
    TWaveNotify Notify = nullptr;
    uintptr_t Instance = 0;
    bool Opened = false;
    bool Lost = false;
    bool LoseRequested = false;
    bool Halted = false;             // reset or closing: nothing more is played
    bool Playing = false;            // the thread is inside a notification
    bool Quit = false;
    uint64_t Sum = 14695981039346656037ull;
    std::thread Thread;
};
