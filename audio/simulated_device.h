// A device for deterministic tests: it plays a queued buffer only when the test calls
// PlayNext, records what it played, and can refuse to open or be lost mid-stream.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "audio_device.h"

class TSimulatedDevice final : public TAudioDevice {
public:
    // Set by the test before the driver opens the device.
    bool FailOpen = false;
    int32_t LoseAfterPlays = -1;   // >= 0: the device is lost when that many buffers have played

    bool Open(const TWaveFormat& format, TWaveNotify notify, uintptr_t instance) override;
    void Prepare(TWaveHeader* header) override;
    void Unprepare(TWaveHeader* header) override;
    bool Write(TWaveHeader* header) override;
    void Reset() override;
    void Close() override;
    double OutputLatency() const override { return 0.0; }
    std::string LastError() const override;

    // Plays the oldest queued buffer: records a copy of it and raises kWaveDonePlaying on the
    // calling thread. False when nothing is queued, the device is closed or lost.
    bool PlayNext();
    // The device disappears: kWaveClosed is raised now, nothing is played any more.
    void Lose();
    // The output was lost and found again: kWaveGap is raised now, on the calling thread.
    void TellGap(const TWaveGap& gap);

    int32_t QueuedCount() const;
    bool IsOpen() const;

    // What happened, in order. Read them once the driver has stopped.
    TWaveFormat OpenedFormat;
    std::vector<TWaveHeader*> Writes;              // every accepted Write
    std::vector<TWaveHeader*> PlayedHeaders;       // every PlayNext
    std::vector<std::vector<int16_t>> PlayedData;  // contents of each played buffer (16-bit)
    std::vector<TWaveHeader*> HandedBack;          // headers returned by Reset
    int32_t Opens = 0;
    int32_t Resets = 0;
    int32_t Closes = 0;
    int32_t Prepares = 0;
    int32_t Unprepares = 0;

private:
    mutable std::mutex Lock;
    TWaveNotify Notify = nullptr;
    uintptr_t Instance = 0;
    bool Opened = false;
    bool Lost = false;
    std::vector<TWaveHeader*> Queue;
    std::string Error;
};
