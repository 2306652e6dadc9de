// The sound server's output against a private PulseAudio with two null sinks: a pause, a resume
// or a change of sink asked for right after the server dies (the stream and the context have
// failed, the keeper has not dropped them yet) never aborts, and takes effect once the sound
// is back: a pause holds the music until it is released, a change of sink plays on the new sink.
#include "pulse_device.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "test_wait.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kSinkA = "flumbarra_a";
constexpr const char* kSinkB = "flumbarra_b";
constexpr uint32_t kFrames = 1024;   // per buffer

bool OnPath(const char* tool) {
    const std::string command = std::string("command -v ") + tool + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// A private server reached only at a socket in a folder of its own; this process's libpulse
// is pointed there (never autospawned).
class TPrivatePulse {
public:
    TPrivatePulse() {
        char pattern[] = "/tmp/flumbarra-pulse-device-XXXXXX";
        Dir = mkdtemp(pattern) ? pattern : "";
        std::ofstream(Dir + "/client.conf") << "autospawn = no\n";
        setenv("PULSE_SERVER", ("unix:" + Dir + "/native").c_str(), 1);
        setenv("PULSE_CLIENTCONFIG", (Dir + "/client.conf").c_str(), 1);
    }
    ~TPrivatePulse() {
        Kill();
        std::error_code ignored;
        std::filesystem::remove_all(Dir, ignored);
    }

    // Starts the server; true once it lists both sinks (waited for at most 10 s).
    bool Start() {
        const std::string socket = "module-native-protocol-unix socket=" + Dir + "/native auth-anonymous=1";
        const std::string sinkA = std::string("module-null-sink sink_name=") + kSinkA + " format=s16le rate=44100 channels=2";
        const std::string sinkB = std::string("module-null-sink sink_name=") + kSinkB + " format=s16le rate=44100 channels=2";
        Pid = fork();
        if (Pid == 0) {
            const int quiet = open("/dev/null", O_WRONLY);
            if (quiet >= 0) dup2(quiet, STDERR_FILENO);
            setenv("HOME", Dir.c_str(), 1);
            setenv("XDG_RUNTIME_DIR", Dir.c_str(), 1);
            execlp("pulseaudio", "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                   "--disable-shm=yes", "--log-target=stderr", "--log-level=error", "-L", socket.c_str(), "-L",
                   sinkA.c_str(), "-L", sinkB.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        return Pid > 0 && WaitUntil(10s, [] {
                   std::string error;
                   return ListPulseSinks(error).size() == 2;
               });
    }
    // Ends the server without a word to its clients.
    void Kill() {
        if (Pid <= 0) return;
        kill(Pid, SIGKILL);
        waitpid(Pid, nullptr, 0);
        Pid = -1;
    }

private:
    std::string Dir;
    pid_t Pid = -1;
};

// The driver's part: four buffers, each written again as soon as it is handed back.
struct TRing {
    std::array<std::vector<int16_t>, 4> Data;
    std::array<TWaveHeader, 4> Headers{};
    std::atomic<int64_t> Played{0};
    std::atomic<bool> Stopping{false};

    static void Notify(TAudioDevice* device, uint32_t message, uintptr_t instance, uintptr_t param1, uintptr_t) {
        auto* ring = reinterpret_cast<TRing*>(instance);
        if (message != kWaveDonePlaying || ring->Stopping) return;
        ++ring->Played;
        device->Write(reinterpret_cast<TWaveHeader*>(param1));
    }
    bool Start(TPulseDevice& device) {
        const TWaveFormat format{kWaveFormatPcm, 2, 44100, 44100 * 4, 4, 16, 0};
        if (!device.Open(format, &TRing::Notify, reinterpret_cast<uintptr_t>(this))) return false;
        for (size_t i = 0; i < Headers.size(); ++i) {
            Data[i].assign(2 * kFrames, static_cast<int16_t>(1000 * (i + 1)));
            Headers[i].Data = reinterpret_cast<char*>(Data[i].data());
            Headers[i].BufferLength = kFrames * 4;
            device.Prepare(&Headers[i]);
            if (!device.Write(&Headers[i])) return false;
        }
        return true;
    }
    void Stop(TPulseDevice& device) {
        Stopping = true;
        device.Reset();
        device.Close();
    }
    // True once `buffers` more have played (waited for at most `limit`).
    bool Advances(int64_t buffers, std::chrono::milliseconds limit) {
        const int64_t from = Played;
        return WaitUntil(limit, [&] { return Played >= from + buffers; });
    }
    // True once nothing has played for `still` on end (waited for at most `limit`).
    bool Settles(std::chrono::milliseconds still, std::chrono::milliseconds limit) {
        int64_t last = Played;
        auto since = std::chrono::steady_clock::now();
        return WaitUntil(limit, [&] {
            const auto now = std::chrono::steady_clock::now();
            if (Played != last) {
                last = Played;
                since = now;
            }
            return now - since >= still;
        });
    }
};

class PulseDeviceAfterLoss : public ::testing::Test {
protected:
    void SetUp() override {
        if (!OnPath("pulseaudio")) GTEST_SKIP() << "pulseaudio is missing: run scripts/deps.sh";
    }

    // Plays half a second on the default sink, kills the server, waits `delay`, then does
    // `act` (the device's failed stream not yet dropped for delays under 100 ms) and starts
    // the server again; returns once the output plays again, on `sinkAfter`.
    void LoseThen(TPulseDevice& device, TRing& ring, std::chrono::milliseconds delay,
                  const std::function<void()>& act, const char* sinkAfter) {
        ASSERT_TRUE(Server.Start()) << "waited 10 s for the private sound server";
        ASSERT_TRUE(ring.Start(device)) << device.LastError();
        ASSERT_TRUE(ring.Advances(20, 5s)) << "waited 5 s for half a second of music";
        Server.Kill();
        std::this_thread::sleep_for(delay);
        act();
        ASSERT_TRUE(Server.Start()) << "waited 10 s for the private sound server to come back";
        ASSERT_TRUE(WaitUntil(5s, [&] { return device.SinkInUse() == sinkAfter; }))
            << "waited 5 s for the output to play again on " << sinkAfter << "; it is on '" << device.SinkInUse()
            << "'";
    }

    void PauseAcrossTheLoss(bool resumeInTheLoss);

    TPrivatePulse Server;
    const std::array<std::chrono::milliseconds, 5> Delays{0ms, 20ms, 50ms, 100ms, 300ms};
};

// A pause asked for right after the loss holds once the sound is back, until released; a
// resume asked for then plays once the sound is back. `resumeInTheLoss`: paused and resumed
// `delay` apart after the server died.
void PulseDeviceAfterLoss::PauseAcrossTheLoss(bool resumeInTheLoss) {
    for (const auto delay : Delays) {
        SCOPED_TRACE(testing::Message() << delay.count() << " ms after the server died");
        TPulseDevice device;
        TRing ring;
        LoseThen(
            device, ring, delay,
            [&] {
                EXPECT_TRUE(device.SetHeld(true));
                if (!resumeInTheLoss) return;
                std::this_thread::sleep_for(delay);
                EXPECT_TRUE(device.SetHeld(false));
            },
            kSinkA);
        if (!resumeInTheLoss) {
            // Held: the server takes its first fill, then nothing, until released.
            ASSERT_TRUE(ring.Settles(400ms, 3s)) << "waited 3 s for the paused output to stop taking sound";
            EXPECT_TRUE(device.SetHeld(false));
        }
        EXPECT_TRUE(ring.Advances(20, 3s)) << "waited 3 s for half a second of music after the resume";
        ring.Stop(device);
        Server.Kill();
    }
}

TEST_F(PulseDeviceAfterLoss, APauseDuringTheLossHoldsUntilReleased) { PauseAcrossTheLoss(false); }

TEST_F(PulseDeviceAfterLoss, AResumeDuringTheLossPlaysOnceTheSoundIsBack) { PauseAcrossTheLoss(true); }

TEST_F(PulseDeviceAfterLoss, AChangeOfSinkDuringTheLossPlaysOnTheNewSink) {
    for (const auto delay : Delays) {
        SCOPED_TRACE(testing::Message() << "sink changed " << delay.count() << " ms after the server died");
        TPulseDevice device;
        TRing ring;
        LoseThen(device, ring, delay, [&] { device.SetSink(kSinkB); }, kSinkB);
        EXPECT_TRUE(ring.Advances(20, 3s)) << "waited 3 s for half a second of music on the new sink";
        ring.Stop(device);
        Server.Kill();
    }
}

}  // namespace
