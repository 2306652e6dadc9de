// The callback device under the wave output driver, over a stream the test drives: what the
// stream pulls is exactly what was filled, in order, whatever the pull sizes; a stop fades out;
// a stop returns in time while the device stalls and its shutdown hangs until released; and a
// stop leaves the queue to a callback still under way.
#include "callback_device.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "test_wait.h"
#include "wave_out.h"

namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

// Small limits, so that a stop that overran them shows against their sum; the fade's is the
// device's own (the fade test's puller needs it on a loaded machine).
constexpr TStopLimits kLimits{.Fade = 40ms, .Halt = 30ms, .Notifier = 50ms, .Heard = 50ms, .Shutdown = 100ms};
constexpr auto kStopLimitsSum = kLimits.Fade + kLimits.Halt + kLimits.Notifier + kLimits.Heard + kLimits.Shutdown;
// Scheduling on a busy two-core machine under the sanitizers, on top of the limits.
constexpr auto kSlack = 300ms;

// What the test knows of the stream the device opened, and how the stream behaves.
struct TStreamControl {
    std::mutex Lock;
    std::condition_variable Changed;
    TAudioStream::TPull Pull = nullptr;
    TAudioStream::TEnded Ended = nullptr;
    void* Context = nullptr;
    double Latency = 0.0;            // seconds
    bool HangInShutdown = false;     // Shutdown waits until Released
    bool Released = false;
    int32_t Shutdowns = 0;           // finished
};

class TTestStream final : public TAudioStream {
public:
    explicit TTestStream(TStreamControl& control) : Control(control) {}

    bool Open(const TWaveFormat&, TPull pull, TEnded ended, void* context, std::string&) override {
        std::lock_guard lock(Control.Lock);
        Control.Pull = pull;
        Control.Ended = ended;
        Control.Context = context;
        return true;
    }
    double Latency() const override { return Control.Latency; }
    void Shutdown() override {
        // A hang the test never releases ends after 10 s, so a failing test cannot hang.
        std::unique_lock lock(Control.Lock);
        Control.Changed.wait_for(lock, 10s, [&] { return !Control.HangInShutdown || Control.Released; });
        ++Control.Shutdowns;
        Control.Changed.notify_all();
    }

private:
    TStreamControl& Control;
};

// Each fill writes its running number plus one (never silence) into every sample.
std::atomic<int32_t> FillNumber{0};
void NumberingFill(void* buffer, int32_t bytes) {
    const auto number = static_cast<int16_t>(FillNumber.fetch_add(1) + 1);
    auto* samples = static_cast<int16_t*>(buffer);
    for (int32_t i = 0; i < bytes / 2; ++i) samples[i] = number;
}
// Each fill writes one loud level, so a fade shows as a ramp.
void LoudFill(void* buffer, int32_t bytes) {
    auto* samples = static_cast<int16_t*>(buffer);
    for (int32_t i = 0; i < bytes / 2; ++i) samples[i] = 20000;
}

class CallbackDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        FillNumber = 0;
        WaveSetDevice(&Device);
    }
    void TearDown() override {
        StopPulling();
        WaveStop();
        WaveDone();
        WaveSetFillHandler(nullptr);
        WaveSetDevice(nullptr);
        WaveSetBufferCount(2);
        Release();
    }
    void StartRing(TWaveFillProc fill) {
        WaveSetFillHandler(fill);
        WaveSetBufferCount(4);
        WaveInit(44100, 2, 16, 1024);
        WaveStart();
    }
    // One pull as the platform's thread makes it; the frames come back (stereo 16-bit).
    std::vector<int16_t> Pull(uint32_t frames) {
        std::vector<int16_t> out(size_t{2} * frames, -1);
        Control.Pull(Control.Context, out.data(), frames, false);
        return out;
    }
    // A platform thread pulling `frames` every `period` until StopPulling, keeping what it got.
    void StartPulling(uint32_t frames, std::chrono::microseconds period) {
        Pulling = true;
        Puller = std::thread([this, frames, period] {
            while (Pulling) {
                std::vector<int16_t> got = Pull(frames);
                {
                    std::lock_guard lock(PulledLock);
                    Pulled.insert(Pulled.end(), got.begin(), got.end());
                }
                std::this_thread::sleep_for(period);
            }
        });
    }
    void StopPulling() {
        Pulling = false;
        if (Puller.joinable()) Puller.join();
    }
    size_t PulledSamples() {
        std::lock_guard lock(PulledLock);
        return Pulled.size();
    }
    void Release() {
        std::unique_lock lock(Control.Lock);
        Control.Released = true;
        Control.Changed.notify_all();
        Control.Changed.wait_for(lock, 5s, [&] { return !Control.HangInShutdown || Control.Shutdowns > 0; });
    }

    TStreamControl Control;
    TCallbackDevice Device{[this] { return std::make_unique<TTestStream>(Control); }, kLimits};
    std::thread Puller;
    std::atomic<bool> Pulling{false};
    std::mutex PulledLock;
    std::vector<int16_t> Pulled;
};

TEST_F(CallbackDeviceTest, PullsExactlyTheFillsInOrderWhateverThePullSizes) {
    StartRing(NumberingFill);
    ASSERT_TRUE(WaveDeviceOpen);
    // Odd sizes, so buffers straddle pulls and pulls straddle buffers. The notifier refills
    // between pulls; waiting for it keeps the ring full as a real device's pace would.
    const uint32_t sizes[] = {7, 383, 1024, 1, 2000, 256, 999};
    std::vector<int16_t> heard;
    for (int round = 0; round < 60; ++round) {
        const std::vector<int16_t> got = Pull(sizes[round % 7]);
        heard.insert(heard.end(), got.begin(), got.end());
        // The refills, as a real device's pace allows; one missing shows in what is heard.
        WaitUntil(2s, [&] { return FillNumber >= 4 + static_cast<int32_t>(heard.size() / 2048); });
    }
    size_t i = 0;
    while (i < heard.size() && heard[i] == 0) ++i;   // silence until the queue is long enough
    ASSERT_LT(i, heard.size()) << "nothing was played";
    const size_t buffers = (heard.size() - i) / 2048;
    ASSERT_GT(buffers, 20u);
    for (size_t n = 0; n < buffers; ++n)
        for (size_t k = 0; k < 2048; ++k)
            ASSERT_EQ(heard[i + n * 2048 + k], static_cast<int16_t>(n + 1)) << "buffer " << n << " sample " << k;
}

// A device that ran dry (the program was frozen, say) asks for its whole buffer at once, more
// than the ring holds: that burst is silence, and the music goes on where it stopped, with one
// stretch of silence rather than a scrap of music and a second tear.
TEST_F(CallbackDeviceTest, AfterTheDeviceRanDryTheMusicGoesOnWhereItStopped) {
    StartRing(NumberingFill);
    std::vector<int16_t> heard;
    size_t music = 0;   // samples of music heard
    auto pull = [&](uint32_t frames, bool ranDry) {
        std::vector<int16_t> out(size_t{2} * frames, -1);
        Control.Pull(Control.Context, out.data(), frames, ranDry);
        for (int16_t v : out) music += v != 0;
        heard.insert(heard.end(), out.begin(), out.end());
        // The refills, as a real device's pace allows; one missing shows in what is heard.
        WaitUntil(2s, [&] { return FillNumber >= 4 + static_cast<int32_t>(music / 2048); });
        return out;
    };
    for (int k = 0; k < 20; ++k) pull(383, false);
    const std::vector<int16_t> burst = pull(8192, true);
    for (size_t i = 0; i < burst.size(); ++i) ASSERT_EQ(burst[i], 0) << "sample " << i << " of the burst";
    for (int k = 0; k < 40; ++k) pull(383, false);
    // Music, one stretch of silence, music: and without the silence, every fill in order.
    std::vector<int16_t> played;
    int stretches = 0;
    for (size_t i = 0; i < heard.size(); ++i) {
        if (heard[i] != 0) played.push_back(heard[i]);
        else if (i > 0 && heard[i - 1] != 0) ++stretches;
    }
    EXPECT_EQ(stretches, 1);
    ASSERT_GT(played.size(), 2048u * 10);
    for (size_t i = 0; i < played.size(); ++i)
        ASSERT_EQ(played[i], static_cast<int16_t>(i / 2048 + 1)) << "sample " << i;
}

TEST_F(CallbackDeviceTest, StopFadesOutWhatIsPlaying) {
    StartRing(LoudFill);
    StartPulling(64, 1ms);
    ASSERT_TRUE(WaitUntil(5s, [&] { return PulledSamples() >= 2 * 8192; })) << "waited 5 s for 8192 frames pulled";
    WaveStop();
    StopPulling();
    // The last full-level frame (the fade's first, at gain 1), then a straight ramp down to
    // silence over the fade's frames, both channels alike.
    size_t last = Pulled.size();
    while (last > 0 && Pulled[last - 1] != 20000) --last;
    ASSERT_GT(last, 0u);
    const int32_t fade = static_cast<int32_t>(TCallbackDevice::FadeFrames(44100));
    ASSERT_GT(Pulled.size(), last + 2 * size_t(fade));
    for (int32_t f = 1; f < fade; ++f) {
        const size_t at = last + 2 * size_t(f - 1);
        ASSERT_EQ(Pulled[at], static_cast<int16_t>(20000 * (fade - f) / fade)) << "frame " << f << " of the fade";
        ASSERT_EQ(Pulled[at + 1], Pulled[at]);
    }
    for (size_t at = last + 2 * size_t(fade - 1); at < Pulled.size(); ++at) ASSERT_EQ(Pulled[at], 0) << at;
}

// The device stops asking for sound (a stalled server), or keeps asking, and its shutdown
// hangs until the test releases it: the stop still returns within a second, hands every
// buffer back, and no pull touches a buffer afterwards.
TEST_F(CallbackDeviceTest, StopReturnsInTimeWhenTheDeviceHangs) {
    const struct {
        const char* Name;
        bool KeepPulling;
    } cases[] = {{"stalled", false}, {"pulling", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        {
            std::lock_guard lock(Control.Lock);
            Control.HangInShutdown = true;
            Control.Released = false;
            Control.Shutdowns = 0;
            Control.Latency = 0.05;
        }
        StartRing(NumberingFill);
        ASSERT_TRUE(WaveDeviceOpen);
        StartPulling(256, 5ms);
        ASSERT_TRUE(WaitUntil(5s, [] { return FillNumber >= 12; })) << "waited 5 s for 12 fills";
        if (!c.KeepPulling) StopPulling();

        const auto began = TClock::now();
        WaveStop();
        const auto took = TClock::now() - began;
        EXPECT_LT(took, kStopLimitsSum + kSlack) << std::chrono::duration<double>(took).count() << " s";
        EXPECT_TRUE(Device.ShutdownOverran());
        EXPECT_FALSE(WaveDeviceOpen);
        for (int32_t i = 0; i < 4; ++i) {
            EXPECT_EQ(WaveHeaders[i].Flags & kWaveHeaderInQueue, 0u) << i;
            std::fill_n(WaveHeaders[i].Data, WaveHeaders[i].BufferLength, char{0x55});   // poison
        }
        // The platform still calls (its shutdown hangs): only silence comes out.
        for (int k = 0; k < 20; ++k)
            for (int16_t s : Pull(300)) ASSERT_EQ(s, 0);
        StopPulling();
        WaveDone();
        // The hanging shutdown finishes once released; the next open waits for it and works.
        Release();
        EXPECT_EQ(Control.Shutdowns, 1);
        {
            std::lock_guard lock(Control.Lock);
            Control.HangInShutdown = false;
        }
        FillNumber = 0;
        Pulled.clear();
    }
    StartRing(NumberingFill);
    EXPECT_TRUE(WaveDeviceOpen);
}

TEST_F(CallbackDeviceTest, LostDeviceIsReportedOnceAndStillStops) {
    StartRing(NumberingFill);
    for (int k = 0; k < 10; ++k) Pull(512);
    Control.Ended(Control.Context);   // the server went away
    EXPECT_TRUE(WaitUntil(2s, [] { return !WaveDeviceOpen; })) << "waited 2 s for the loss to be told";
    EXPECT_NE(WaveLastError().find("lost"), std::string::npos) << WaveLastError();
    const auto began = TClock::now();
    WaveDone();
    EXPECT_LT(TClock::now() - began, kStopLimitsSum + kSlack);
    // A shutdown slower than its small limit here (a loaded machine) finishes on its own thread.
    EXPECT_TRUE(WaitUntil(5s, [this] {
        std::lock_guard lock(Control.Lock);
        return Control.Shutdowns > 0;
    })) << "waited 5 s for the platform's shutdown";
    std::lock_guard lock(Control.Lock);
    EXPECT_EQ(Control.Shutdowns, 1);
}

// The platform's thread frozen inside a callback (preempted on a loaded machine) past the stop's
// give-up: the stop returns in time without touching the queue the call is reading; once the
// call goes on, every buffer comes back exactly once, and written again they play in order from
// the first frame. The freeze: the call's output runs into a page that faults until thawed.
std::atomic<char*> TrapPage{nullptr};
std::atomic<bool> Frozen{false};
std::atomic<bool> Thaw{false};
void FreezeOnTrap(int signal, siginfo_t* info, void*) {
    char* page = TrapPage.load();
    const auto* at = static_cast<char*>(info->si_addr);
    if (!page || at < page || at >= page + 4096) {   // a real fault
        ::signal(signal, SIG_DFL);
        raise(signal);
        return;
    }
    Frozen = true;
    // Thawed by the test; one that never thaws it fails after 10 s rather than hang.
    const timespec nap{0, 200'000};
    for (int naps = 0; !Thaw.load() && naps < 50'000; ++naps) nanosleep(&nap, nullptr);   // async-signal-safe
    mprotect(page, 4096, PROT_READ | PROT_WRITE);   // the copy goes on where it faulted
}

struct THandBacks {
    std::array<TWaveHeader, 4> Headers{};
    std::array<std::vector<int16_t>, 4> Data;
    std::array<std::atomic<int32_t>, 4> Back{};   // hand-backs while stopping
    std::atomic<bool> Stopping{false};
    std::atomic<int32_t> Next{1};                 // the number the next fill writes

    void Fill(TWaveHeader& header) {
        const auto number = static_cast<int16_t>(Next.fetch_add(1));
        std::fill_n(reinterpret_cast<int16_t*>(header.Data), header.BufferLength / 2, number);
    }
    static void Notify(TAudioDevice* device, uint32_t message, uintptr_t instance, uintptr_t param1, uintptr_t) {
        auto* self = reinterpret_cast<THandBacks*>(instance);
        if (message != kWaveDonePlaying) return;
        auto* header = reinterpret_cast<TWaveHeader*>(param1);
        if (self->Stopping) {
            ++self->Back[header - self->Headers.data()];
            return;
        }
        self->Fill(*header);
        device->Write(header);
    }
};

TEST_F(CallbackDeviceTest, AStopLeavesTheQueueToACallStillUnderWay) {
    // Two pages: the call's output starts 128 frames before the second, which faults.
    void* pages = mmap(nullptr, 2 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    struct sigaction action {}, previous {};
    action.sa_sigaction = &FreezeOnTrap;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGSEGV, &action, &previous), 0);
    Frozen = Thaw = false;
    TrapPage = static_cast<char*>(pages) + 4096;

    const TWaveFormat format{kWaveFormatPcm, 2, 44100, 44100 * 4, 4, 16, 0};
    THandBacks ring;
    ASSERT_TRUE(Device.Open(format, &THandBacks::Notify, reinterpret_cast<uintptr_t>(&ring)));
    for (size_t i = 0; i < 4; ++i) {
        ring.Data[i].assign(2 * 1024, 0);
        ring.Headers[i].Data = reinterpret_cast<char*>(ring.Data[i].data());
        ring.Headers[i].BufferLength = 1024 * 4;
        Device.Prepare(&ring.Headers[i]);
        ring.Fill(ring.Headers[i]);
        ASSERT_TRUE(Device.Write(&ring.Headers[i]));
    }
    // A quarter of the first buffer plays, then a call freezes half way through its copy.
    std::vector<int16_t> out(2 * 512);
    Control.Pull(Control.Context, out.data(), 256, false);
    ASSERT_EQ(out[0], 1);
    mprotect(TrapPage, 4096, PROT_NONE);
    std::thread frozen([&] { Control.Pull(Control.Context, TrapPage.load() - 512, 512, false); });
    const bool froze = WaitUntil(5s, [] { return Frozen.load(); });
    EXPECT_TRUE(froze) << "waited 5 s for the call to freeze";

    ring.Stopping = true;
    const auto began = TClock::now();
    Device.Reset();
    const auto took = TClock::now() - began;
    EXPECT_LT(took, kLimits.Fade + kLimits.Halt + kLimits.Notifier + kSlack);
    Thaw = true;
    frozen.join();
    EXPECT_TRUE(WaitUntil(2s, [&] {
        for (auto& back : ring.Back)
            if (back.load() == 0) return false;
        return true;
    })) << "waited 2 s for every buffer to come back";
    // The notifier would hand back a buffer twice within a few milliseconds: written again, its
    // Write is refused below.
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(ring.Back[i].load(), 1) << "buffer " << i;

    // Written again, the buffers play in order, each from its first frame.
    ring.Stopping = false;
    const int32_t first = ring.Next;
    for (auto& header : ring.Headers) {
        ring.Fill(header);
        EXPECT_TRUE(Device.Write(&header));
    }
    std::vector<int16_t> heard;
    for (int k = 0; k < 40 && heard.size() < 2 * 1024 * 6; ++k) {
        Control.Pull(Control.Context, out.data(), 512, false);
        for (int16_t v : out)
            if (v != 0) heard.push_back(v);
        const size_t buffersHeard = heard.size() / 2048;
        WaitUntil(100ms, [&] { return ring.Next >= first + 4 + static_cast<int32_t>(buffersHeard); });   // refills
    }
    ASSERT_GE(heard.size(), 2u * 1024 * 6) << "the buffers written again were not heard";
    for (size_t i = 0; i < heard.size(); ++i)
        ASSERT_EQ(heard[i], static_cast<int16_t>(first + i / 2048)) << "sample " << i << " after the stop";
    ring.Stopping = true;
    Device.Reset();
    Device.Close();
    TrapPage = nullptr;
    sigaction(SIGSEGV, &previous, nullptr);
    munmap(pages, 2 * 4096);
}

}  // namespace
