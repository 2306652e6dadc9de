#include "sound_out.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "sample_rate.h"
#include "wave_out.h"

int32_t SoundSampleRate = kAppSampleRate;
int32_t SoundBufferSamples = 2048;
int32_t SoundRefCount = 0;
int16_t* SoundBuffer = nullptr;

namespace {

// OnSoundFill, set on the window's thread while the filling thread reads it, without a lock on
// the fill path. The setter writes the slot no fill can be reading, publishes it, then waits
// out the one fill (if any) that may have read the old slot: FillCount is odd while a fill
// raises the event. All accesses are sequentially consistent, so a fill that saw the old
// handler has made FillCount odd before the setter looks at it.
struct TSoundFillSlots {
    TSoundFillEvent Slots[2];
    std::atomic<int32_t> Current{0};      // the slot fills read
    std::atomic<uint64_t> FillCount{0};   // +1 entering and +1 leaving each fill
    std::mutex SetLock;                   // setters one at a time; never taken by a fill
};

TSoundFillSlots OnSoundFill;
thread_local bool InSoundFill = false;   // this thread is raising OnSoundFill

}  // namespace

void SetOnSoundFill(TSoundFillEvent handler) {
    std::lock_guard setLock(OnSoundFill.SetLock);
    const int32_t next = 1 - OnSoundFill.Current.load();
    OnSoundFill.Slots[next] = handler;
    OnSoundFill.Current.store(next);
    if (InSoundFill) return;   // the running fill is our caller: waiting would never end
    const uint64_t seen = OnSoundFill.FillCount.load();
    if (seen % 2 == 0) return;
    // One fill takes a few milliseconds: yield, then nap, until it has left.
    for (int spins = 0; OnSoundFill.FillCount.load() == seen; ++spins) {
        if (spins < 64)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

void SoundFillProc(void* buffer, int32_t bytes) {
    SoundBuffer = static_cast<int16_t*>(buffer);
    // bytes div 2 samples; an odd last byte is left alone.
    if (bytes > 0) std::memset(buffer, 0, static_cast<size_t>(bytes / 2) * sizeof(int16_t));
    OnSoundFill.FillCount.fetch_add(1);
    InSoundFill = true;
    const TSoundFillEvent handler = OnSoundFill.Slots[OnSoundFill.Current.load()];
    handler(bytes / 4);   // stereo 16-bit frames; called only when its method is set
    InSoundFill = false;
    OnSoundFill.FillCount.fetch_add(1);
}

void SoundStart() {
    if (SoundRefCount == 0) {
        WaveSetBufferCount(4);
        WaveSetFillHandler(SoundFillProc);
        WaveInit(SoundSampleRate, 2, 16, SoundBufferSamples / 2);
        WaveStart();
    }
    ++SoundRefCount;
}

void SoundStop() {
    --SoundRefCount;
    if (SoundRefCount == 0) {
        WaveStop();
        WaveDone();
    }
}

bool SoundTakeGap(TSoundGap& gap) { return InSoundFill && WaveTakeGap(gap); }

bool SoundDeviceOpen() { return WaveDeviceOpen.load(); }

const char* SoundLastError() {
    thread_local std::string line;
    line = WaveLastError();
    return line.c_str();
}

double SoundOutputLatency() { return WaveOutputLatency(); }
