// The sound output service on the simulated device: reference counting, the fixed format,
// clearing before each event, and OnSoundFill changed while the stream runs.
#include "sound_out.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "simulated_device.h"
#include "test_wait.h"
#include "wave_out.h"

namespace {

// A handler object that writes a ramp of its own and notes any call after it was retired.
struct TRampWriter {
    std::atomic<int32_t> Calls{0};
    std::atomic<bool> Retired{false};
    std::atomic<bool> CalledWhileRetired{false};
    int32_t SleepMicroseconds = 0;
    int32_t ClearOnCall = -1;   // clears OnSoundFill from inside its own call with this number

    std::atomic<int32_t> LastFrames{-1};

    void Fill(int32_t frames) {
        if (Retired) CalledWhileRetired = true;
        const int32_t call = Calls.fetch_add(1);
        LastFrames = frames;
        if (SleepMicroseconds) std::this_thread::sleep_for(std::chrono::microseconds(SleepMicroseconds));
        for (int32_t i = 0; i < 2 * frames; ++i) SoundBuffer[i] = static_cast<int16_t>(i + 1);
        if (Retired) CalledWhileRetired = true;   // still running after the clear returned
        if (call == ClearOnCall) SetOnSoundFill(TSoundFillEvent{});
    }
};

bool AllZero(const std::vector<int16_t>& samples) {
    for (int16_t s : samples)
        if (s != 0) return false;
    return true;
}

class SoundOutTest : public ::testing::Test {
protected:
    void SetUp() override { WaveSetDevice(&Device); }
    void TearDown() override {
        SetOnSoundFill(TSoundFillEvent{});
        while (SoundRefCount > 0) SoundStop();
        SoundRefCount = 0;
        WaveSetDevice(nullptr);
    }
    TSimulatedDevice Device;
};

TEST_F(SoundOutTest, StartsAndStopsByReferenceCount) {
    SoundStart();
    SoundStart();
    EXPECT_EQ(SoundRefCount, 2);
    EXPECT_EQ(Device.Opens, 1);
    SoundStop();
    EXPECT_TRUE(Device.IsOpen());
    EXPECT_TRUE(WaveInitialized);
    ASSERT_TRUE(Device.PlayNext());   // still playing
    SoundStop();
    EXPECT_EQ(SoundRefCount, 0);
    EXPECT_FALSE(Device.IsOpen());
    EXPECT_FALSE(WaveInitialized);
    EXPECT_EQ(Device.Resets, 1);

    SoundStop();   // at 0: counts down to -1 and leaves the driver alone
    EXPECT_EQ(SoundRefCount, -1);
    EXPECT_EQ(Device.Resets, 1);
    EXPECT_EQ(Device.Closes, 1);
    EXPECT_EQ(Device.Opens, 1);
}

TEST_F(SoundOutTest, FixesTheFormatAndSettingsTakeEffectAtTheNextStart) {
    SoundStart();
    EXPECT_EQ(WaveBufferCount, 4);
    EXPECT_EQ(Device.OpenedFormat.SamplesPerSec, 44100u);
    EXPECT_EQ(Device.OpenedFormat.Channels, 2);
    EXPECT_EQ(Device.OpenedFormat.BitsPerSample, 16);
    EXPECT_EQ(Device.OpenedFormat.BlockAlign, 4);
    EXPECT_EQ(Device.OpenedFormat.AvgBytesPerSec, 176400u);
    EXPECT_EQ(WaveBufferBytes, 4096);
    EXPECT_EQ(Device.Writes.size(), 4u);   // the first four buffers, rendered inside SoundStart

    SoundBufferSamples = 512;
    EXPECT_EQ(WaveBufferBytes, 4096);
    SoundStop();
    SoundStart();
    EXPECT_EQ(WaveBufferBytes, 1024);
    SoundStop();
    SoundBufferSamples = 2048;
}

TEST_F(SoundOutTest, FillProcClearsWholeSamplesAndRaisesOnce) {
    TRampWriter writer;
    std::vector<uint8_t> buffer(4097, 0x55);
    SoundFillProc(buffer.data(), 4097);   // no handler: cleared, odd last byte left alone
    EXPECT_EQ(SoundBuffer, reinterpret_cast<int16_t*>(buffer.data()));
    for (size_t i = 0; i < 4096; ++i) ASSERT_EQ(buffer[i], 0) << i;
    EXPECT_EQ(buffer[4096], 0x55);

    SetOnSoundFill(TSoundFillEvent::Bind<&TRampWriter::Fill>(&writer));
    std::fill(buffer.begin(), buffer.end(), 0x55);
    SoundFillProc(buffer.data(), 4096);
    EXPECT_EQ(writer.Calls, 1);
    EXPECT_EQ(writer.LastFrames, 1024);   // told the stereo frames, not the bytes or samples
    EXPECT_EQ(reinterpret_cast<int16_t*>(buffer.data())[2047], 2048);
}

TEST_F(SoundOutTest, HandlerIsHeardAndClearingItGivesSilence) {
    TRampWriter writer;
    writer.ClearOnCall = 5;   // clearing from inside the handler must not wait for itself
    SetOnSoundFill(TSoundFillEvent::Bind<&TRampWriter::Fill>(&writer));
    SoundStart();
    for (int32_t n = 0; n < 12; ++n) ASSERT_TRUE(Device.PlayNext());
    SoundStop();
    EXPECT_EQ(writer.Calls, 6);
    ASSERT_EQ(Device.PlayedData.size(), 12u);
    for (size_t n = 0; n < 12; ++n) {
        if (n <= 5) {
            EXPECT_EQ(Device.PlayedData[n][0], 1) << n;
            EXPECT_EQ(Device.PlayedData[n][2047], 2048) << n;
        } else {
            EXPECT_TRUE(AllZero(Device.PlayedData[n])) << n;
        }
    }
}

// The window's thread sets and clears the handler over and over while a device thread fills;
// after each clear returns the handler's object is retired and must never be called again.
TEST_F(SoundOutTest, ClearedHandlerIsNeverCalledAgain) {
    SoundStart();
    std::atomic<bool> quit{false};
    std::thread device([&] {
        while (!quit)
            if (!Device.PlayNext()) std::this_thread::yield();
    });
    for (int32_t round = 0; round < 200; ++round) {
        TRampWriter writer;
        writer.SleepMicroseconds = 300;
        SetOnSoundFill(TSoundFillEvent::Bind<&TRampWriter::Fill>(&writer));
        if (!WaitUntil(std::chrono::seconds(5), [&] { return writer.Calls >= 2; })) {
            quit = true;
            device.join();
            FAIL() << "round " << round << ": waited 5 s for two fills";
        }
        SetOnSoundFill(TSoundFillEvent{});
        writer.Retired = true;
        const int32_t calls = writer.Calls;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        ASSERT_FALSE(writer.CalledWhileRetired) << "round " << round;
        ASSERT_EQ(writer.Calls, calls) << "round " << round;
    }
    quit = true;
    device.join();
    SoundStop();
}

// A gap the device tells of reaches the next fill, placed against the frames filled before it
// (every buffer 1024 frames): several told between two fills come oldest first, none is taken
// outside a fill, and a new start forgets those of the stream before.
TEST_F(SoundOutTest, AGapReachesTheNextFillPlacedAgainstTheFramesFilled) {
    struct TGapTaker {
        int32_t Calls = 0;
        std::vector<std::pair<int32_t, TSoundGap>> Taken;   // fill number, gap
        void Fill(int32_t) {
            for (TSoundGap gap; SoundTakeGap(gap);) Taken.push_back({Calls, gap});
            ++Calls;
        }
    } taker;
    SetOnSoundFill(TSoundFillEvent::Bind<&TGapTaker::Fill>(&taker));
    SoundStart();   // fills 0..3: 4096 frames written
    ASSERT_TRUE(Device.PlayNext());
    ASSERT_TRUE(Device.PlayNext());   // fills 4 and 5: 6144
    Device.TellGap({2500, 300, 0.25});
    Device.TellGap({6144, 0, 1.5});
    TSoundGap outside;
    EXPECT_FALSE(SoundTakeGap(outside));
    ASSERT_TRUE(Device.PlayNext());   // fill 6 takes both
    ASSERT_TRUE(Device.PlayNext());
    ASSERT_EQ(taker.Taken.size(), 2u);
    EXPECT_EQ(taker.Taken[0].first, 6);
    EXPECT_EQ(taker.Taken[0].second.FramesBack, 6144 - 2500);
    EXPECT_EQ(taker.Taken[0].second.SkippedFrames, 300);
    EXPECT_EQ(taker.Taken[0].second.SilentSeconds, 0.25);
    EXPECT_EQ(taker.Taken[1].first, 6);
    EXPECT_EQ(taker.Taken[1].second.FramesBack, 0);
    EXPECT_EQ(taker.Taken[1].second.SilentSeconds, 1.5);

    Device.TellGap({7000, 0, 0.1});
    SoundStop();
    SoundStart();
    ASSERT_TRUE(Device.PlayNext());
    EXPECT_EQ(taker.Taken.size(), 2u);
    SoundStop();
}

}  // namespace
