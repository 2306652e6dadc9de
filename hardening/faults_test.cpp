// Faults on the real PortAudio output, each run by hardening/faults_test.py in the situation it
// needs (a private sound server, or no device at all); skipped when run on their own.
//   FLUMBARRA_PRIVATE_PULSE=1       a private PulseAudio server is the default output;
//   FLUMBARRA_PULSE_PID=<pid>       its process, which the test may kill;
//   FLUMBARRA_NO_DEVICE=1           neither a sound server nor an ALSA device exists.
// What the window and --play rely on: the output goes silent, says why in one line, and the
// shut-down (clear the fill handler, stop the output) still completes at once.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "sound_out.h"
#include "startup.h"
#include "wave_out.h"

namespace {

using namespace std::chrono_literals;

struct TCountingFill {
    TAnalogMultiVoiceEngine* Engine;
    std::atomic<int64_t> Fills{0};
    void Fill(int32_t frames) {
        Engine->Render(SoundBuffer, frames);
        Fills.fetch_add(1);
    }
};

// The window's shut-down, which must end within `limit` whatever the device did.
void ExpectShutDownWithin(std::chrono::milliseconds limit) {
    auto shutDown = std::async(std::launch::async, [] {
        SetOnSoundFill(TSoundFillEvent{});
        SoundStop();
    });
    ASSERT_EQ(shutDown.wait_for(limit), std::future_status::ready) << "the shut-down hangs";
    EXPECT_FALSE(WaveInitialized);
    EXPECT_EQ(SoundRefCount, 0);
}

void ExpectOneLine(const std::string& text) {
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
}

bool PrivatePulse() { return std::getenv("FLUMBARRA_PRIVATE_PULSE") != nullptr; }

}  // namespace

TEST(Faults, SoundServerKilledMidStream) {
    const char* pidText = std::getenv("FLUMBARRA_PULSE_PID");
    if (!PrivatePulse() || !pidText) GTEST_SKIP() << "run through hardening/faults_test.py";
    auto synth = StartSynth(7, TComposerSettings{});
    TCountingFill fill{&synth->Engine};
    WaveSetDevice(nullptr);
    SetOnSoundFill(TSoundFillEvent::Bind<&TCountingFill::Fill>(&fill));
    SoundStart();
    ASSERT_TRUE(SoundDeviceOpen()) << SoundLastError();
    std::this_thread::sleep_for(1s);
    ASSERT_GT(fill.Fills.load(), 20) << "the stream did not run";

    ASSERT_EQ(kill(static_cast<pid_t>(std::atoi(pidText)), SIGKILL), 0);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (SoundDeviceOpen() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(SoundDeviceOpen()) << "the loss of the server went unnoticed";
    ExpectOneLine(SoundLastError());
    // Silent from here: nothing is filled any more.
    const int64_t fills = fill.Fills.load();
    std::this_thread::sleep_for(300ms);
    EXPECT_LE(fill.Fills.load(), fills + 1);
    ExpectShutDownWithin(2000ms);
}

// The output started without a usable device: each buffer is filled once, then nothing plays,
// one line says why, and the shut-down completes at once.
static void ExpectSilentStartWithoutADevice() {
    auto synth = StartSynth(7, TComposerSettings{});
    TCountingFill fill{&synth->Engine};
    WaveSetDevice(nullptr);
    SetOnSoundFill(TSoundFillEvent::Bind<&TCountingFill::Fill>(&fill));
    const auto began = std::chrono::steady_clock::now();
    SoundStart();
    EXPECT_FALSE(SoundDeviceOpen());
    ExpectOneLine(SoundLastError());
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(fill.Fills.load(), 4) << "each buffer is filled once, then nothing plays";
    ExpectShutDownWithin(1000ms);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
}

TEST(Faults, DeviceRefusesTheFormat) {
    if (!PrivatePulse()) GTEST_SKIP() << "run through hardening/faults_test.py";
    // A rate no sound server takes (PulseAudio's limit is 384 kHz).
    const int32_t rate = SoundSampleRate;
    SoundSampleRate = 3'000'000;
    ExpectSilentStartWithoutADevice();
    SoundSampleRate = rate;
}

TEST(Faults, NoDeviceAtStartUp) {
    if (!std::getenv("FLUMBARRA_NO_DEVICE")) GTEST_SKIP() << "run through hardening/faults_test.py";
    ExpectSilentStartWithoutADevice();
}
