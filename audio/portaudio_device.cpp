// The PortAudio output: a callback stream under the callback device. PortAudio's own thread
// pulls the frames; nothing of ours ever waits inside PortAudio while a stop is under way, and
// the stream's shutdown runs where the device can give up on it.
#include <dlfcn.h>
#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>

#include "audio_stream.h"
#include "callback_device.h"
#include "realtime_priority.h"

namespace {

// ALSA and JACK print dozens of lines on stderr while PortAudio probes for devices. Both
// libraries are loaded with PortAudio; their error hooks are looked up at run time so that
// nothing extra is linked, and replaced by procedures that print nothing.
void QuietAlsaError(const char*, int, const char*, int, const char*, ...) {}
void QuietJackMessage(const char*) {}

void InstallQuietHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        using TAlsaHandler = void (*)(const char*, int, const char*, int, const char*, ...);
        using TJackHandler = void (*)(const char*);
        if (void* set = dlsym(RTLD_DEFAULT, "snd_lib_error_set_handler"))
            reinterpret_cast<int (*)(TAlsaHandler)>(set)(QuietAlsaError);
        for (const char* name : {"jack_set_error_function", "jack_set_info_function"})
            if (void* set = dlsym(RTLD_DEFAULT, name))
                reinterpret_cast<void (*)(TJackHandler)>(set)(QuietJackMessage);
    });
}

std::string PaErrorLine(const char* what, PaError error) {
    std::string line = std::string(what) + ": " + Pa_GetErrorText(error);
    if (error == paUnanticipatedHostError) {
        const PaHostErrorInfo* host = Pa_GetLastHostErrorInfo();
        if (host && host->errorText && host->errorText[0]) line += std::string(" (") + host->errorText + ")";
    }
    return line;
}

std::mutex ChosenLock;
std::string ChosenDevice;   // SetPortAudioDevice's name; "" = PortAudio's default

// The output device named `name` ("" = the default); PortAudio initialised.
PaDeviceIndex FindOutputDevice(const std::string& name) {
    if (name.empty()) return Pa_GetDefaultOutputDevice();
    for (PaDeviceIndex i = 0; i < Pa_GetDeviceCount(); ++i) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        if (info && info->name && info->maxOutputChannels > 0 && name == info->name) return i;
    }
    return paNoDevice;
}

class TPortAudioStream final : public TAudioStream {
public:
    bool Open(const TWaveFormat& format, TPull pull, TEnded ended, void* context, std::string& error) override;
    double Latency() const override { return LatencySeconds; }
    void Shutdown() override;

private:
    static int Callback(const void* input, void* output, unsigned long frames, const PaStreamCallbackTimeInfo* time,
                        PaStreamCallbackFlags flags, void* user);
    static void Finished(void* user);

    PaStream* Stream = nullptr;
    bool Initialized = false;
    double LatencySeconds = 0.0;
    TPull PullProc = nullptr;
    TEnded EndedProc = nullptr;
    void* Context = nullptr;
    std::atomic<bool> ShuttingDown{false};   // the stream ends because we end it
};

bool TPortAudioStream::Open(const TWaveFormat& format, TPull pull, TEnded ended, void* context, std::string& error) {
    PaSampleFormat sampleFormat = 0;
    switch (format.BitsPerSample) {
    case 8: sampleFormat = paUInt8; break;
    case 16: sampleFormat = paInt16; break;
    case 24: sampleFormat = paInt24; break;
    case 32: sampleFormat = paInt32; break;
    }
    if (format.FormatTag != kWaveFormatPcm || sampleFormat == 0 || format.Channels == 0) {
        error = "unsupported PCM format";
        return false;
    }
    PullProc = pull;
    EndedProc = ended;
    Context = context;
    InstallQuietHandlers();
    PaError result = Pa_Initialize();
    if (result != paNoError) {
        error = PaErrorLine("PortAudio could not start", result);
        return false;
    }
    Initialized = true;
    std::string chosen;
    {
        std::lock_guard lock(ChosenLock);
        chosen = ChosenDevice;
    }
    const PaDeviceIndex device = FindOutputDevice(chosen);
    if (device == paNoDevice) {
        error = chosen.empty() ? "PortAudio found no output device" : "PortAudio has no output device '" + chosen + "'";
        Shutdown();
        return false;
    }
    PaStreamParameters output{};
    output.device = device;
    output.channelCount = format.Channels;
    output.sampleFormat = sampleFormat;
    // At least 100 ms: a refill that runs late on a loaded machine must not starve the device.
    // The ring of queued buffers comes on top of it. With three busy loops beside the player on
    // two cores, a 5 s live capture came out whole in 13 of 16 runs with 100 ms, in 0 of 8 with
    // PortAudio's high latency for PulseAudio (35 ms).
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    output.suggestedLatency = std::max(info ? info->defaultHighOutputLatency : 0.0, 0.1);
    result = Pa_OpenStream(&Stream, nullptr, &output, format.SamplesPerSec, paFramesPerBufferUnspecified, paNoFlag,
                           &Callback, this);
    if (result == paNoError) result = Pa_SetStreamFinishedCallback(Stream, &Finished);
    if (result == paNoError) {
        const PaStreamInfo* info = Pa_GetStreamInfo(Stream);
        LatencySeconds = info ? info->outputLatency : 0.0;
        result = Pa_StartStream(Stream);
    }
    if (result != paNoError) {
        error = PaErrorLine("the audio output could not be opened", result);
        Shutdown();
        return false;
    }
    return true;
}

int TPortAudioStream::Callback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                               PaStreamCallbackFlags flags, void* user) {
    auto* self = static_cast<TPortAudioStream*>(user);
    // Real-time for PortAudio's thread, once: the kernel call only, as it already moves sound.
    [[maybe_unused]] static thread_local const bool raised = (RaiseThisThreadToRealtime(TRealtimeWay::Direct), true);
    self->PullProc(self->Context, output, static_cast<uint32_t>(frames), (flags & paOutputUnderflow) != 0);
    return paContinue;
}

void TPortAudioStream::Finished(void* user) {
    auto* self = static_cast<TPortAudioStream*>(user);
    if (!self->ShuttingDown.load()) self->EndedProc(self->Context);
}

void TPortAudioStream::Shutdown() {
    ShuttingDown = true;
    if (Stream) {
        // Abort rather than stop: stopping would wait for the device to play out its buffer.
        Pa_AbortStream(Stream);
        Pa_CloseStream(Stream);
        Stream = nullptr;
    }
    if (Initialized) Pa_Terminate();
    Initialized = false;
}

}  // namespace

std::vector<TOutputDeviceInfo> ListPortAudioOutputs(std::string& error) {
    std::vector<TOutputDeviceInfo> outputs;
    InstallQuietHandlers();
    const PaError result = Pa_Initialize();
    if (result != paNoError) {
        error = PaErrorLine("PortAudio could not start", result);
        return outputs;
    }
    const PaDeviceIndex byDefault = Pa_GetDefaultOutputDevice();
    for (PaDeviceIndex i = 0; i < Pa_GetDeviceCount(); ++i) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        if (!info || !info->name || info->maxOutputChannels <= 0) continue;
        const PaHostApiInfo* api = Pa_GetHostApiInfo(info->hostApi);
        outputs.push_back({info->name, info->name, api && api->name ? api->name : "PortAudio", i == byDefault});
    }
    Pa_Terminate();
    return outputs;
}

void SetPortAudioDevice(const std::string& name) {
    std::lock_guard lock(ChosenLock);
    ChosenDevice = name;
}

std::unique_ptr<TAudioStream> MakePortAudioStream() { return std::make_unique<TPortAudioStream>(); }

TAudioDevice& PortAudioOutput() {
    static TCallbackDevice device(&MakePortAudioStream);
    return device;
}
