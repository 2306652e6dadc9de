#include "wave_out.h"

#include <algorithm>
#include <mutex>

bool WaveInitialized = false;
int32_t WaveBufferCount = 2;
std::atomic<TWaveFillProc> WaveFillProc{nullptr};
TAudioDevice* WaveDevice = nullptr;
TWaveHeader WaveHeaders[kWaveMaxBuffers] = {};
std::atomic<bool> WaveStopping{false};
TWaveFormat WaveFormat = {};
int32_t WaveBufferBytes = 0;
std::atomic<bool> WaveDeviceOpen{false};

namespace {

TAudioDevice* WaveChosenDevice = nullptr;   // nullptr: the PortAudio output

// Held for each fill together with the queuing of its buffer: by WaveStart around the whole
// first round, by the notification around one refill. So fills never overlap, the ring is
// queued in buffer order, and WaveStop can wait out a refill that is under way. Uncontended in
// steady state: after WaveStart only the notification thread takes it, until WaveStop.
std::mutex WaveFillLock;

TAudioDevice& ChosenDevice() { return WaveChosenDevice ? *WaveChosenDevice : PortAudioOutput(); }

// Under WaveFillLock: frames written to the device since WaveStart, and the gaps it told of
// that no fill has taken yet (a few at most: each needs the output lost and found again).
uint64_t WaveFramesWritten = 0;
constexpr int kMaxPendingGaps = 8;
TWaveGap WavePendingGaps[kMaxPendingGaps];
int WavePendingGapCount = 0;

void WriteBuffer(TWaveHeader& header) {
    if (WaveDevice->Write(&header) && WaveFormat.BlockAlign > 0) WaveFramesWritten += header.BufferLength / WaveFormat.BlockAlign;
}

void FillBuffer(TWaveHeader& header) {
    if (TWaveFillProc fill = WaveFillProc.load()) fill(header.Data, WaveBufferBytes);
}

}  // namespace

void WaveSetBufferCount(int32_t count) {
    if (WaveInitialized) return;
    WaveBufferCount = std::clamp(count, 2, kWaveMaxBuffers);
}

void WaveSetFillHandler(TWaveFillProc fillProc) { WaveFillProc.store(fillProc); }

void WaveSetDevice(TAudioDevice* device) { WaveChosenDevice = device; }

void WaveInit(int32_t sampleRate, int32_t channels, int32_t bitsPerSample, int32_t framesPerBuffer) {
    // Initialising twice would lose the buffers the device may still be playing.
    if (WaveInitialized) return;
    WaveStopping = false;
    WaveFormat = {};
    WaveFormat.FormatTag = kWaveFormatPcm;
    WaveFormat.Channels = static_cast<uint16_t>(channels);
    WaveFormat.SamplesPerSec = static_cast<uint32_t>(sampleRate);
    WaveFormat.BitsPerSample = static_cast<uint16_t>(bitsPerSample);
    WaveFormat.ExtraSize = 0;
    // Whole bytes per sample: 12 bits take 1 byte.
    WaveFormat.BlockAlign = static_cast<uint16_t>((bitsPerSample / 8) * channels);
    WaveFormat.AvgBytesPerSec = WaveFormat.BlockAlign * WaveFormat.SamplesPerSec;
    WaveBufferBytes = WaveFormat.BlockAlign * framesPerBuffer;
    for (int32_t i = 0; i < WaveBufferCount; ++i) {
        TWaveHeader& header = WaveHeaders[i];
        header = {};
        header.Data = new char[static_cast<size_t>(std::max(WaveBufferBytes, 0))];   // not cleared
        header.BufferLength = static_cast<uint32_t>(std::max(WaveBufferBytes, 0));
        header.Loops = 1;
    }
    WaveInitialized = true;
}

void WaveStart() {
    // A second start over a running stream would lose the open device.
    if (!WaveInitialized || WaveDevice) return;
    WaveStopping = false;
    WaveDevice = nullptr;
    // A buffer can be played while a later one is still being filled here; its refill waits
    // until the whole ring is queued, so the ring turns in buffer order and fills never overlap.
    std::lock_guard fillLock(WaveFillLock);
    WaveFramesWritten = 0;
    WavePendingGapCount = 0;
    TAudioDevice& device = ChosenDevice();
    if (device.Open(WaveFormat, WaveCallback, 0)) WaveDevice = &device;
    for (int32_t i = 0; i < WaveBufferCount; ++i) {
        if (WaveDevice) WaveDevice->Prepare(&WaveHeaders[i]);
        FillBuffer(WaveHeaders[i]);
        if (WaveDevice) WriteBuffer(WaveHeaders[i]);
    }
}

void WaveCallback(TAudioDevice* device, uint32_t message, uintptr_t /*instance*/, uintptr_t param1,
                  uintptr_t /*param2*/) {
    switch (message) {
    case kWaveOpened:
        WaveDeviceOpen = true;
        break;
    case kWaveClosed:
        WaveDeviceOpen = false;
        break;
    case kWaveDonePlaying: {
        auto* header = reinterpret_cast<TWaveHeader*>(param1);
        if (!header || WaveStopping) return;
        std::lock_guard fillLock(WaveFillLock);
        // Checked again under the lock: WaveStop sets the flag and then takes the lock once,
        // so a refill either finishes before WaveStop goes on or does not start at all.
        if (WaveStopping) return;
        FillBuffer(*header);
        if (device == WaveDevice) WriteBuffer(*header);
        else device->Write(header);
        break;
    }
    case kWaveGap: {
        const auto* gap = reinterpret_cast<const TWaveGap*>(param1);
        if (!gap) return;
        std::lock_guard fillLock(WaveFillLock);
        if (WavePendingGapCount < kMaxPendingGaps) {
            WavePendingGaps[WavePendingGapCount++] = *gap;
        } else {
            // Lost again and again with no fill between: one gap, as long as all of them.
            TWaveGap& last = WavePendingGaps[kMaxPendingGaps - 1];
            last.SkippedFrames += gap->SkippedFrames;
            last.SilentSeconds += gap->SilentSeconds;
        }
        break;
    }
    default:
        break;
    }
}

void WaveStop() {
    if (!WaveInitialized) return;
    WaveStopping = true;
    { std::lock_guard waitForRefill(WaveFillLock); }
    if (!WaveDevice) return;
    WaveDevice->Reset();   // hands every queued buffer back; the notifications do nothing now
    for (int32_t i = 0; i < WaveBufferCount; ++i) WaveDevice->Unprepare(&WaveHeaders[i]);
    WaveDevice->Close();
    WaveDevice = nullptr;
}

void WaveDone() {
    if (!WaveInitialized) return;
    // A device lost mid-stream has already sent its close notification but is still open.
    if (WaveDeviceOpen || WaveDevice) WaveStop();
    for (int32_t i = 0; i < WaveBufferCount; ++i) {
        delete[] WaveHeaders[i].Data;
        WaveHeaders[i].Data = nullptr;
    }
    WaveInitialized = false;
}

bool WaveTakeGap(TSoundGap& gap) {
    if (WavePendingGapCount == 0) return false;
    const TWaveGap& oldest = WavePendingGaps[0];
    gap.FramesBack = static_cast<int64_t>(WaveFramesWritten - std::min(oldest.HeardFrames, WaveFramesWritten));
    gap.SkippedFrames = static_cast<int64_t>(oldest.SkippedFrames);
    gap.SilentSeconds = oldest.SilentSeconds;
    std::copy(WavePendingGaps + 1, WavePendingGaps + WavePendingGapCount, WavePendingGaps);
    --WavePendingGapCount;
    return true;
}

std::string WaveLastError() { return ChosenDevice().LastError(); }

double WaveOutputLatency() { return WaveDevice ? WaveDevice->OutputLatency() : 0.0; }
