// The soak: the live path (sound output service, wave output driver, the driver's notification
// thread, the engine and the piece exchange) run through a device that plays at full speed,
// with a restart every so often, while the process's memory must stay flat.
//
// Length: FLUMBARRA_SOAK_SECONDS seconds of audio (default 60; 86400 is a day of play). The
// engine's counters start 10 s of audio below 2^31, so every run crosses 2^31 frames and a run
// of 13.5 hours or more crosses 2^32 as well.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "free_running_device.h"
#include "piece_exchange.h"
#include "sound_out.h"
#include "startup.h"
#include "wave_out.h"

// Sanitizer runtimes keep memory of their own (shadow, quarantine, fake stacks) that grows with
// use: there the memory figure is printed but not judged; the normal build judges it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define FLUMBARRA_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define FLUMBARRA_SANITIZED 1
#endif
#endif
#ifndef FLUMBARRA_SANITIZED
#define FLUMBARRA_SANITIZED 0
#endif

namespace {

// Resident memory of this process, bytes. Reads into a stack buffer: the measurement itself
// allocates nothing (under AddressSanitizer every freed block would stay resident a while).
int64_t ResidentBytes() {
    char text[128] = {};
    const int fd = ::open("/proc/self/statm", O_RDONLY);
    if (fd < 0) return -1;
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    long long size = 0, resident = 0;
    if (n <= 0 || std::sscanf(text, "%lld %lld", &size, &resident) != 2) return -1;
    return resident * sysconf(_SC_PAGESIZE);
}

struct TSoakFill {
    TAnalogMultiVoiceEngine* Engine;
    std::atomic<int64_t> Fills{0};
    void Fill(int32_t frames) {
        Engine->Render(SoundBuffer, frames);
        Fills.fetch_add(1, std::memory_order_release);
    }
};

}  // namespace

TEST(Soak, LivePathAtFullSpeedWithRestartsKeepsMemoryFlat) {
    const char* lengthText = std::getenv("FLUMBARRA_SOAK_SECONDS");
    const double seconds = lengthText ? std::atof(lengthText) : 60.0;
    ASSERT_GT(seconds, 0.0) << "FLUMBARRA_SOAK_SECONDS=" << lengthText;
    const int64_t totalFills = static_cast<int64_t>(seconds * kAppSampleRate / kFillFrames);
    // A restart every 10 minutes of audio, and at least 8 in any run.
    const int64_t restartEvery = std::max<int64_t>(1, std::min<int64_t>(600 * kAppSampleRate / kFillFrames, totalFills / 9));

    auto synth = StartSynth(2024, TComposerSettings{});
    const int64_t start = (int64_t{1} << 31) - 10 * int64_t{kAppSampleRate};
    synth->Engine.PlayPos = synth->Engine.RenderPos = start;
    TPieceExchange exchange;
    exchange.Attach(*synth);
    TFreeRunningDevice device;
    WaveSetDevice(&device);
    TSoakFill fill{&synth->Engine};
    SetOnSoundFill(TSoundFillEvent::Bind<&TSoakFill::Fill>(&fill));

    const auto began = std::chrono::steady_clock::now();
    SoundStart();
    ASSERT_TRUE(SoundDeviceOpen());

    int64_t baseline = -1, peak = 0, restarts = 0, nextRestart = restartEvery;
    int64_t fills = 0;
    while ((fills = fill.Fills.load(std::memory_order_acquire)) < totalFills) {
        if (fills >= nextRestart) {
            const TComposerSettings settings{{1 + int32_t(restarts % 11), 3, 2 + int32_t(restarts % 3)},
                                             1 + int32_t(restarts % 4)};
            exchange.ComposeRestart(settings);
            ++restarts;
            nextRestart += restartEvery;
            // Memory is measured from the first restart on: every buffer, piece slot and
            // thread exists by then.
            if (restarts == 1) baseline = ResidentBytes();
        }
        if (baseline >= 0) peak = std::max(peak, ResidentBytes());
        ASSERT_TRUE(SoundDeviceOpen()) << SoundLastError();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    SetOnSoundFill(TSoundFillEvent{});
    SoundStop();
    WaveSetDevice(nullptr);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const int64_t end = ResidentBytes();

    EXPECT_GE(synth->Engine.PlayPos, start + totalFills * kFillFrames);
    EXPECT_GE(device.PlayedBuffers.load(), static_cast<uint64_t>(totalFills - 4));
    EXPECT_GE(restarts, 8);
    // Flat: within 1 MiB of the level after the first restart (allocator and page noise).
    if (!FLUMBARRA_SANITIZED) EXPECT_LE(peak - baseline, 1 << 20) << "baseline " << baseline << ", peak " << peak;
    std::printf("soak: %.0f s of audio (%.2f h) in %.1f s wall (%.1fx real time), %lld restarts, "
                "frames %lld..%lld, resident %.1f MiB after the first restart, peak %.1f MiB, end %.1f MiB\n",
                seconds, seconds / 3600, wall, seconds / wall, static_cast<long long>(restarts),
                static_cast<long long>(start), static_cast<long long>(synth->Engine.PlayPos), baseline / 1048576.0,
                peak / 1048576.0, end / 1048576.0);
}
