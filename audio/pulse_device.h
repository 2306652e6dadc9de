// The sound server's own outputs (PulseAudio, or PipeWire through its PulseAudio interface),
// reached with libpulse: the list of sinks, and an output device on a chosen sink that
// survives the loss of its sink or of the server.
#pragma once

#include <string>
#include <vector>

#include "audio_device.h"

constexpr const char* kPulseHostApi = "PulseAudio";

// The server's sinks, the default one marked; empty with `error` set when no server answers
// within a second.
std::vector<TOutputDeviceInfo> ListPulseSinks(std::string& error);


// An output on one of the server's sinks (SetSink; "" = the server's default). When the sink
// goes the server moves the stream to its default, and back when the sink returns. When the
// server goes away it keeps the buffers not yet handed over, says so in one line on
// stderr, and reconnects with a growing pause (0.1 s up to 2 s) to the same sink or, when that
// is gone, the default, then plays on from where it was. The played notifications stop
// meanwhile, so the music does not advance while nothing is heard; what the server held when
// it went (about 100 ms) is lost. Reset and Close return within a second whatever the server
// does. kWaveClosed is raised only by Close.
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
