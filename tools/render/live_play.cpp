#include "live_play.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "command_line.h"
#include "output_choice.h"
#include "options_session.h"
#include "output_target.h"
#include "session_log.h"
#include "sound_out.h"

namespace {

// The fill handler: the frames it is told (1024) of the session into SoundBuffer, on whichever
// thread fills.
// With a length, the frames past its end stay as SoundFillProc cleared them: silence.
struct TLivePlayer {
    TRenderSession& Session;
    int64_t Remaining;                 // frames still to render; max() when endless
    TSessionEventRing* Events;         // frames handed out go here (null: nowhere)
    std::atomic<int64_t> Fills{0};     // buffers filled so far, read by the main thread

    void Fill(int32_t frames) {
        for (TSoundGap gap; Events && SoundTakeGap(gap);)
            Events->Push(GapEvent(Session.Synth().Engine.PlayPos, gap.FramesBack, gap.SkippedFrames, gap.SilentSeconds));
        const int64_t n = Remaining < frames ? Remaining : frames;
        if (n > 0) {
            Session.Fill(SoundBuffer, n);
            if (Remaining != std::numeric_limits<int64_t>::max()) Remaining -= n;
            if (Events) {
                TSessionEvent handed;
                handed.Frames = Session.Synth().Engine.PlayPos;
                Events->Push(handed);
            }
        }
        Fills.fetch_add(1, std::memory_order_release);
    }
};

}  // namespace

int ListOutputs() {
    std::string error;
    const std::vector<TOutputDeviceInfo> outputs = ListOutputDevices(error);
    if (!error.empty()) {
        std::fprintf(stderr, "flumbarra-render: no audio output found: %s\n", OneLine(error).c_str());
        return 1;
    }
    // Names and descriptions come from the sound server and the drivers: one line each.
    for (const TOutputDeviceInfo& output : outputs)
        std::printf("%s %s\t%s\t%s\n", output.IsDefault ? "*" : " ", OneLine(output.Name).c_str(),
                    OneLine(output.HostApi).c_str(), OneLine(output.Description).c_str());
    return 0;
}

int PlayLive(const TRenderOptions& options, const volatile std::sig_atomic_t& stopSignal) {
    // A stop while the sound server is reached ends the wait on it at once.
    SetSoundServerStop(&stopSignal);
    std::string deviceError;
    const bool chosen = UseOutputDevice(options.Device, deviceError);
    if (stopSignal) return 0;   // the caller ends by the signal
    if (!chosen) {
        // It quotes what was typed and the names the server gave: control characters escaped.
        std::fprintf(stderr, "flumbarra-render: %s\n", OneLine(deviceError).c_str());
        return 2;
    }
    const std::unique_ptr<TRenderSession> sessionPtr = MakeRenderSession(options);
    TRenderSession& session = *sessionPtr;
    const int64_t frames = options.Frames.value_or(std::numeric_limits<int64_t>::max());
    // --record-session: the record follows the play, written on the main thread.
    const bool recording = !options.RecordSession.empty();
    auto events = recording ? std::make_unique<TSessionEventRing>() : nullptr;
    TSessionLog log;
    if (recording) {
        session.ReportTo(events.get());
        log.Begin(options.SeedText, options.Seed, options.Settings, options.RecordSession);
        log.Scheduled(options.Restarts);
        for (const TFadeSpan& fade : session.Fades()) log.Faded(fade);
        // The record's path is taken before any sound, as -o takes its path: refused with 2, a
        // failed first write with 1. Later writes replace this first one as they come.
        std::string error;
        const std::unique_ptr<TOutputTarget> first = TOutputTarget::Open(options.RecordSession, false, error);
        const int failed = first ? 1 : 2;
        if (first) error = WriteWholeFile(*first, SessionRecordText(log.Record()));
        if (!error.empty()) {
            std::fprintf(stderr, "flumbarra-render: cannot keep the session record: %s\n", error.c_str());
            return failed;
        }
    }
    TLivePlayer player{session, frames, events.get()};

    SetOnSoundFill(TSoundFillEvent::Bind<&TLivePlayer::Fill>(&player));
    SoundStart();   // renders the first four buffers here
    if (!SoundDeviceOpen()) {
        SetOnSoundFill(TSoundFillEvent{});
        SoundStop();
        if (stopSignal) return 0;   // stopped while the output opened: no fault to tell
        std::fprintf(stderr,
                     "flumbarra-render: no audio output device: %s; check that a sound server or ALSA "
                     "device is available\n",
                     OneLine(SoundLastError()).c_str());
        return 1;
    }

    // The last buffer with music is fill number ceil(frames / 1024). It has been handed to the
    // device once its ring slot is filled again, 4 fills later; after that the device still
    // holds its own latency of audio. Fills come at the device's pace, so counting further
    // silent fills (twice the latency, plus a margin) waits until the music has been heard.
    int64_t lastFill = std::numeric_limits<int64_t>::max();
    if (options.Frames) {
        const double latencyBuffers = SoundOutputLatency() * kAppSampleRate / kFillFrames;
        lastFill = (frames + kFillFrames - 1) / kFillFrames + 4 + 2 * static_cast<int64_t>(std::ceil(latencyBuffers)) + 4;
    }

    if (!options.Quiet && ::isatty(STDERR_FILENO))
        std::fprintf(stderr, "flumbarra-render: playing seed %d; Ctrl+C stops\n", static_cast<int>(options.Seed));

    int status = 0;
    // The record is written as the sound starts; a record that cannot be kept ends the play.
    std::string recordError = recording ? log.Update(*events, true) : std::string();
    if (!recordError.empty()) {
        std::fprintf(stderr, "flumbarra-render: cannot keep the session record: %s\n", recordError.c_str());
        status = 1;
    }
    while (status == 0 && !stopSignal && player.Fills.load(std::memory_order_acquire) < lastFill) {
        if (!SoundDeviceOpen()) {
            std::fprintf(stderr, "flumbarra-render: %s\n", OneLine(SoundLastError()).c_str());
            status = 1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (recording && recordError.empty()) {
            recordError = log.Update(*events);
            if (!recordError.empty())
                std::fprintf(stderr, "flumbarra-render: cannot keep the session record: %s\n", recordError.c_str());
        }
    }
    // As the window shuts down: no more music into the buffers, then stop the output. Once the
    // clear returns the session is no longer touched by the filling thread.
    SetOnSoundFill(TSoundFillEvent{});
    SoundStop();
    if (recording && recordError.empty()) {
        recordError = log.Update(*events, true);
        if (!recordError.empty())
            std::fprintf(stderr, "flumbarra-render: cannot keep the session record: %s\n", recordError.c_str());
    }
    return recordError.empty() ? status : 1;
}
