// The platform's output stream under the callback device: once open it asks for frames on a
// real-time thread of its own, at the device's pace. PortAudio provides the real one; tests
// provide streams that stall, hang on shutdown or end by themselves.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "audio_device.h"

class TAudioStream {
public:
    // Called on the stream's real-time thread: write `frames` whole frames at `out`. It must
    // not block, allocate or take a lock. `ranDry`: the device played out everything it had
    // since the last call (an underrun) and now asks for its whole buffer at once.
    using TPull = void (*)(void* context, void* out, uint32_t frames, bool ranDry);
    // Called once, on any thread, when the stream stops by itself (device or server gone).
    using TEnded = void (*)(void* context);

    virtual ~TAudioStream() = default;

    // Opens the default output for the format and starts pulling. False with `error` set when
    // there is no device or it refuses the format; nothing is then pulled.
    virtual bool Open(const TWaveFormat& format, TPull pull, TEnded ended, void* context, std::string& error) = 0;
    // Seconds of audio the platform buffers after a pull, for the open stream.
    virtual double Latency() const = 0;
    // Stops pulling and releases the stream and the platform. May block as long as the device
    // pleases: the callback device calls it on a thread of its own and waits a limited time.
    virtual void Shutdown() = 0;
};

// A fresh PortAudio stream (PortAudio is initialised in Open and terminated in Shutdown, so
// every open looks at the devices present at that moment).
std::unique_ptr<TAudioStream> MakePortAudioStream();
