// The wave output driver on the simulated device: limits, format, the ring's order, the first
// round of fills, stop and reset, a device that is missing or lost, and fills from two threads.
#include "wave_out.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "simulated_device.h"
#include "test_wait.h"

namespace {

// Each fill writes its running number into every 16-bit sample, so the played stream shows
// whether buffers came out in fill order, and notes whether two fills ever ran at once.
struct TFillRecord {
    // Goes up only after the samples are written and the optional sleep is over, so it counts
    // finished fills. Its value during a fill is that fill's own number, starting at 0.
    std::atomic<int32_t> Fills{0};
    std::atomic<int32_t> Inside{0};
    std::atomic<bool> Overlapped{false};
    std::atomic<int32_t> SleepMicroseconds{0};
    // One slot per fill number, sized up front so that recording a thread never reallocates.
    std::vector<std::thread::id> Threads = std::vector<std::thread::id>(4096);
};
// The fill handler gets only a buffer and a byte count, so it reaches the current test's record
// through this pointer.
TFillRecord* Record = nullptr;

// Stamps the buffer with the number of fills finished before it. With 4096 bytes, the first fill
// writes 2048 samples of 0 and the next 2048 samples of 1.
void NumberingFill(void* buffer, int32_t bytes) {
    // `fetch_add` returns the count before this fill entered; anything but 0 means another fill is
    // still inside.
    if (Record->Inside.fetch_add(1) != 0) Record->Overlapped = true;
    const int32_t number = Record->Fills.load();
    // Fills numbered 4096 and up still run and count, but their thread is not recorded.
    if (number < static_cast<int32_t>(Record->Threads.size())) Record->Threads[number] = std::this_thread::get_id();
    auto* samples = static_cast<int16_t*>(buffer);
    for (int32_t i = 0; i < bytes / 2; ++i) samples[i] = static_cast<int16_t>(number);
    // Sleeping before either counter changes keeps the fill "inside" for longer, which gives a
    // second fill the chance to show as an overlap.
    if (int32_t us = Record->SleepMicroseconds.load()) std::this_thread::sleep_for(std::chrono::microseconds(us));
    Record->Fills.fetch_add(1);
    Record->Inside.fetch_sub(1);
}

class WaveOutTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before the handler is installed, since `NumberingFill` dereferences it unchecked.
        Record = &Fills;
        WaveSetDevice(&Device);
        WaveSetFillHandler(NumberingFill);
    }
    // The stream ends before the handler, the device and the record go away, so no fill finds them
    // missing. The buffer count is restored after `WaveDone` because it cannot change while the
    // driver is initialized.
    void TearDown() override {
        WaveStop();
        WaveDone();
        WaveSetFillHandler(nullptr);
        WaveSetDevice(nullptr);
        WaveSetBufferCount(2);
        Record = nullptr;
    }
    // The ring of the sound output: 4 buffers of 1024 stereo 16-bit frames.
    void StartRing(int32_t count = 4) {
        // Has to come before `WaveInit`, which fixes the count.
        WaveSetBufferCount(count);
        WaveInit(44100, 2, 16, 1024);
        WaveStart();
    }
    // The subtraction is meaningful only for headers that lie in the `WaveHeaders` array.
    int32_t HeaderIndex(const TWaveHeader* header) { return static_cast<int32_t>(header - WaveHeaders); }

    TSimulatedDevice Device;
    TFillRecord Fills;
};

TEST_F(WaveOutTest, BufferCountIsLimitedAndFixedWhileInitialized) {
    // Requests are clamped to 2..16: -7 becomes 2, 9 stays 9 and 17 becomes 16.
    const struct { int32_t Asked, Set; } cases[] = {
        {-7, 2}, {0, 2}, {1, 2}, {2, 2}, {9, 9}, {16, 16}, {17, 16}, {100000, 16}};
    for (const auto& c : cases) {
        WaveSetBufferCount(c.Asked);
        EXPECT_EQ(WaveBufferCount, c.Set) << "asked " << c.Asked;
    }
    WaveSetBufferCount(5);
    WaveInit(44100, 2, 16, 64);
    // Values inside and outside the limits are ignored alike until `WaveDone`.
    for (int32_t asked : {2, 9, 16, 40}) {
        WaveSetBufferCount(asked);
        EXPECT_EQ(WaveBufferCount, 5);
    }
    WaveDone();
    WaveSetBufferCount(3);
    EXPECT_EQ(WaveBufferCount, 3);
}

TEST_F(WaveOutTest, FormatAndBufferSizes) {
    // Align is channels times whole bytes per sample, and the other two sizes follow from it. In
    // the last case 12 / 8 gives 1 byte, so a frame takes 2 bytes and 10 frames take 20.
    const struct { int32_t Rate, Channels, Bits, Frames, Align, BytesPerSecond, BufferBytes; } cases[] = {
        {44100, 2, 16, 1024, 4, 4 * 44100, 4096},
        {44100, 1, 8, 100, 1, 44100, 100},
        {22050, 2, 12, 10, 2, 2 * 22050, 20},   // 12 bits count as one whole byte
    };
    for (const auto& c : cases) {
        WaveSetBufferCount(3);
        WaveInit(c.Rate, c.Channels, c.Bits, c.Frames);
        EXPECT_EQ(WaveFormat.FormatTag, 1);
        EXPECT_EQ(WaveFormat.Channels, c.Channels);
        EXPECT_EQ(WaveFormat.SamplesPerSec, static_cast<uint32_t>(c.Rate));
        EXPECT_EQ(WaveFormat.BitsPerSample, c.Bits);
        EXPECT_EQ(WaveFormat.BlockAlign, c.Align);
        EXPECT_EQ(WaveFormat.AvgBytesPerSec, static_cast<uint32_t>(c.BytesPerSecond));
        EXPECT_EQ(WaveFormat.ExtraSize, 0);
        EXPECT_EQ(WaveBufferBytes, c.BufferBytes);
        for (int32_t i = 0; i < 3; ++i) {
            EXPECT_NE(WaveHeaders[i].Data, nullptr);
            EXPECT_EQ(WaveHeaders[i].BufferLength, static_cast<uint32_t>(c.BufferBytes));
            EXPECT_EQ(WaveHeaders[i].Loops, 1u);
            EXPECT_EQ(WaveHeaders[i].Flags, 0u);
        }
        EXPECT_TRUE(WaveInitialized);
        WaveDone();
        EXPECT_FALSE(WaveInitialized);
        EXPECT_EQ(WaveHeaders[0].Data, nullptr);
    }
}

TEST_F(WaveOutTest, NothingHappensBeforeInit) {
    WaveStart();
    WaveStop();
    WaveDone();
    EXPECT_EQ(Device.Opens, 0);
    EXPECT_EQ(Device.Resets, 0);
    EXPECT_EQ(Fills.Fills, 0);
}

TEST_F(WaveOutTest, FirstRoundIsFilledInsideStartAndTheRingTurnsInOrder) {
    StartRing();
    EXPECT_TRUE(WaveDeviceOpen);
    ASSERT_EQ(Fills.Fills, 4);
    // The test's own thread made the first four fills, so they were done inside `WaveStart`.
    for (int32_t i = 0; i < 4; ++i) EXPECT_EQ(Fills.Threads[i], std::this_thread::get_id());
    ASSERT_EQ(Device.Writes.size(), 4u);
    for (int32_t i = 0; i < 4; ++i) EXPECT_EQ(HeaderIndex(Device.Writes[i]), i);

    // Each play hands one buffer back, which is refilled and queued again during the call; the
    // queue stays at 4 while the fills reach 18.
    for (int32_t played = 0; played < 14; ++played) ASSERT_TRUE(Device.PlayNext());
    EXPECT_EQ(Device.QueuedCount(), 4);
    EXPECT_EQ(Fills.Fills, 4 + 14);
    for (size_t n = 0; n < Device.PlayedHeaders.size(); ++n) {
        EXPECT_EQ(HeaderIndex(Device.PlayedHeaders[n]), static_cast<int32_t>(n % 4)) << "play " << n;
        // Contiguous: the n-th buffer heard is the n-th buffer filled.
        EXPECT_EQ(Device.PlayedData[n].front(), static_cast<int16_t>(n));
        // First and last sample carry the same number, so one fill covered the buffer from end to
        // end.
        EXPECT_EQ(Device.PlayedData[n].back(), static_cast<int16_t>(n));
    }
}

TEST_F(WaveOutTest, StopHandsTheBuffersBackWithoutRefilling) {
    StartRing();
    for (int32_t played = 0; played < 6; ++played) ASSERT_TRUE(Device.PlayNext());
    const int32_t fillsBefore = Fills.Fills;
    const size_t writesBefore = Device.Writes.size();

    WaveStop();
    EXPECT_EQ(Fills.Fills, fillsBefore);
    EXPECT_EQ(Device.Writes.size(), writesBefore);
    ASSERT_EQ(Device.HandedBack.size(), 4u);
    // After six plays the oldest queued buffer is 6 % 4 = 2, so they come back as 2, 3, 0, 1.
    for (int32_t n = 0; n < 4; ++n) EXPECT_EQ(HeaderIndex(Device.HandedBack[n]), (6 + n) % 4);   // queue order
    EXPECT_EQ(Device.Resets, 1);
    EXPECT_EQ(Device.Unprepares, 4);
    EXPECT_EQ(Device.Closes, 1);
    EXPECT_FALSE(WaveDeviceOpen);
    // Stopping closes the device but keeps the driver initialized; `WaveDone` ends that.
    EXPECT_TRUE(WaveInitialized);

    WaveDone();   // the close notification came: no second stop
    EXPECT_EQ(Device.Resets, 1);
    EXPECT_EQ(Device.Closes, 1);
    EXPECT_FALSE(WaveInitialized);
}

TEST_F(WaveOutTest, DoneAloneEndsARunningStreamAndStartWorksAgainAfterStop) {
    StartRing();
    WaveStop();
    WaveStart();   // from Stopped: a new stream on the same buffers
    EXPECT_EQ(Device.Opens, 2);
    EXPECT_TRUE(WaveDeviceOpen);
    // Four fills from the first start and four from the second; the stop between them added none.
    EXPECT_EQ(Fills.Fills, 8);
    ASSERT_TRUE(Device.PlayNext());
    EXPECT_EQ(Fills.Fills, 9);
    // Called with the stream still running, so it has to do the second reset and close itself.
    WaveDone();
    EXPECT_EQ(Device.Resets, 2);
    EXPECT_EQ(Device.Closes, 2);
    EXPECT_FALSE(WaveInitialized);
}

TEST_F(WaveOutTest, MissingDeviceFillsEachBufferOnceAndStaysSilent) {
    Device.FailOpen = true;
    StartRing();
    EXPECT_FALSE(WaveDeviceOpen);
    EXPECT_EQ(WaveDevice, nullptr);
    // The first round is filled even though the open failed, but nothing is written to the device.
    EXPECT_EQ(Fills.Fills, 4);
    EXPECT_TRUE(Device.Writes.empty());
    EXPECT_FALSE(WaveLastError().empty());
    WaveStop();
    WaveDone();
    EXPECT_EQ(Device.Resets, 0);
    EXPECT_FALSE(WaveInitialized);
}

TEST_F(WaveOutTest, DeviceLostMidStreamGoesSilentAndStillStops) {
    Device.LoseAfterPlays = 5;
    StartRing();
    // The limit of 50 ends the loop should the loss never come.
    int32_t played = 0;
    while (played < 50 && Device.PlayNext()) ++played;
    EXPECT_EQ(played, 5);
    EXPECT_FALSE(WaveDeviceOpen);   // the loss came as the close notification
    EXPECT_EQ(Fills.Fills, 4 + 5);
    EXPECT_FALSE(WaveLastError().empty());
    // WaveDone alone must still reset and close the lost device before freeing the buffers.
    WaveDone();
    EXPECT_EQ(Device.Resets, 1);
    EXPECT_EQ(Device.Closes, 1);
    // The reset hands back the queued buffers without refilling them, so the count stays at 9.
    EXPECT_EQ(Fills.Fills, 4 + 5);
}

// A player thread plays as fast as it can from the moment the device opens, so buffer 0 is
// "played" while WaveStart is still filling buffers 1 to 3.
TEST_F(WaveOutTest, FillsNeverOverlapAndStopEndsEveryRefill) {
    // Set before the start so that the first round is slow enough for the player to get in
    // between.
    Fills.SleepMicroseconds = 300;
    std::atomic<bool> quit{false};
    std::atomic<int32_t> played{0};
    std::thread player([&] {
        while (!quit) {
            if (Device.PlayNext())
                ++played;
            else
                std::this_thread::yield();
        }
    });
    StartRing();
    if (!WaitUntil(std::chrono::seconds(5), [&] { return played >= 40; })) {
        // The player must be joined before `FAIL` returns from the test, because destroying a
        // joinable `std::thread` terminates the program.
        quit = true;
        player.join();
        FAIL() << "waited 5 s for 40 buffers to play";
    }
    // The player is still running here and for the next 20 ms, so a refill that outlived the stop
    // would change the counts taken below.
    WaveStop();
    const int32_t fillsAtStop = Fills.Fills;
    const size_t writesAtStop = Device.Writes.size();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    quit = true;
    player.join();

    EXPECT_FALSE(Fills.Overlapped);
    EXPECT_EQ(Fills.Fills, fillsAtStop);
    EXPECT_EQ(Device.Writes.size(), writesAtStop);
    // Buffer 0 may come back during the first round, yet fills 0 to 3 must still be the starting
    // thread's; its refill gets a later number.
    for (int32_t i = 0; i < 4; ++i) EXPECT_EQ(Fills.Threads[i], std::this_thread::get_id());
    for (size_t n = 0; n < Device.PlayedHeaders.size(); ++n) {
        EXPECT_EQ(HeaderIndex(Device.PlayedHeaders[n]), static_cast<int32_t>(n % 4));
        EXPECT_EQ(Device.PlayedData[n].front(), static_cast<int16_t>(n));
    }
}

}  // namespace
