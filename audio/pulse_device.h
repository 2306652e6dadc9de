// The sound server's own outputs (PulseAudio, or PipeWire through its PulseAudio interface),
// reached with libpulse: the list of sinks, and an output device on a chosen sink that
// survives the loss of its sink or of the server.
#pragma once

#include <csignal>
#include <string>
#include <vector>

#include "audio_device.h"

constexpr const char* kPulseHostApi = "PulseAudio";

// The server's sinks, the default one marked; empty with `error` set when no server answers
// within a second (connecting) and a second more (listing). `mute`, when given, is set when a
// server took the connection but did not answer in time: anything else reaching that server
// (ALSA's PulseAudio plugin under PortAudio) would wait on it without a limit.
std::vector<TOutputDeviceInfo> ListPulseSinks(std::string& error, bool* mute = nullptr);

// Connecting to the server and listing its sinks give up at once when `*stop` (a stop signal's
// flag; nullptr for none) becomes non-zero.
void SetSoundServerStop(const volatile std::sig_atomic_t* stop);
// Whether that flag is set: whoever would reach the server another way (PortAudio) leaves it.
bool SoundServerStopAsked();


// An output on one of the server's sinks (SetSink; "" = the server's default). It keeps the
// last seconds it sent to the server, so the sound goes on from the first frame not heard:
// SetSink while playing ends the stream on the old sink where the server stopped reading it and
// starts one on the new sink from there (nothing skipped or repeated). When the sink or the
// server goes it says so in one line on stderr, reconnects with a growing pause (0.1 s up to
// 2 s) to the same sink or, when that is gone, the default, and plays on from the first frame
// the lost sink had not read (known from what the server asked for); when the wanted sink
// comes back the sound goes back to it as on SetSink, after 1 s (a device that has just appeared
// may not play at once). The played
// notifications stop meanwhile, so the music does not advance while nothing is heard; once
// the sound is back, kWaveGap tells where it was lost and how long nothing was heard. Reset
// and Close return within a second whatever the server does. kWaveClosed is raised only by
// Close. Other programs cannot move the stream (the server's moves drop or repeat what the
// sinks hold).
class TPulseDevice final : public TAudioDevice {
public:
    TPulseDevice();
    ~TPulseDevice() override;

    // The sink the next Open plays on; "" for the server's default.
    void SetSink(const std::string& sinkName);
    // The sink the stream plays on now, or "" when none is open.
    std::string SinkInUse() const;
    // Corks (true) or uncorks the stream: the server stops taking from it within a few
    // milliseconds and what it holds waits. Kept across a reconnection. False when not open.
    bool SetHeld(bool held);

    bool Open(const TWaveFormat& format, TWaveNotify notify, uintptr_t instance) override;
    void Prepare(TWaveHeader* header) override;
    void Unprepare(TWaveHeader* header) override;
    bool Write(TWaveHeader* header) override;
    void Reset() override;
    void Close() override;
    double OutputLatency() const override;
    std::string LastError() const override;

    struct TState;

private:
    TState* S;
};

// The process's PulseAudio output.
TPulseDevice& PulseOutput();
