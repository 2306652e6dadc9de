// The PortAudio output: a blocking stream fed by a writer thread of ours, with played
// notifications raised on a second thread so that a slow refill never keeps the writer from
// passing the buffers already queued on to the device.
//
// Road of a buffer: Write puts it at the back of Queue; the writer takes the front, hands it
// to Pa_WriteStream (which returns once the device has room for all of it, i.e. once it has
// been copied into the device's own buffer) and moves it to Played; the notifier raises
// kWaveDonePlaying for it, and the driver refills and writes it again from that notification.
#include <dlfcn.h>
#include <portaudio.h>
#include <pthread.h>
#include <signal.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <mutex>
#include <string>
#include <thread>

#include "audio_device.h"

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

// The device's threads take no signals: Ctrl+C and the like go to the program's own threads.
void BlockSignalsOnThisThread() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

std::string PaErrorLine(const char* what, PaError error) {
    std::string line = std::string(what) + ": " + Pa_GetErrorText(error);
    if (error == paUnanticipatedHostError) {
        const PaHostErrorInfo* host = Pa_GetLastHostErrorInfo();
        if (host && host->errorText && host->errorText[0]) line += std::string(" (") + host->errorText + ")";
    }
    return line;
}

// A fixed ring of header addresses: the queues never allocate once the device exists.
struct THeaderFifo {
    static constexpr int kCapacity = 64;
    std::array<TWaveHeader*, kCapacity> Items{};
    int Head = 0;
    int Count = 0;

    bool Push(TWaveHeader* header) {
        if (Count == kCapacity) return false;
        Items[(Head + Count) % kCapacity] = header;
        ++Count;
        return true;
    }
    TWaveHeader* Front() const { return Items[Head]; }
    TWaveHeader* Pop() {
        TWaveHeader* header = Items[Head];
        Head = (Head + 1) % kCapacity;
        --Count;
        return header;
    }
};

class TPortAudioDevice final : public TAudioDevice {
public:
    ~TPortAudioDevice() override { Close(); }

    bool Open(const TWaveFormat& format, TWaveNotify notify, uintptr_t instance) override;
    void Prepare(TWaveHeader* header) override;
    void Unprepare(TWaveHeader* header) override;
    bool Write(TWaveHeader* header) override;
    void Reset() override;
    void Close() override;
    double OutputLatency() const override;
    std::string LastError() const override;

private:
    void WriterLoop();
    void NotifierLoop();
    void Fail(std::string line);   // Lock held

    mutable std::mutex Lock;             // guards everything below; held only for bookkeeping
    std::condition_variable WriterWake;  // work for the writer, or Quit
    std::condition_variable NotifierWake;
    std::condition_variable Idle;        // Writing or Notifying became null

    PaStream* Stream = nullptr;
    bool StreamRunning = false;   // started and not aborted since
    double Latency = 0.0;         // seconds, as PortAudio reports it for the open stream
    TWaveNotify Notify = nullptr;
    uintptr_t Instance = 0;
    uint16_t BlockAlign = 1;

    THeaderFifo Queue;                // written, not yet passed to PortAudio
    THeaderFifo Played;               // passed to PortAudio, played notification not yet raised
    TWaveHeader* Writing = nullptr;   // at the front of Queue, inside Pa_WriteStream
    TWaveHeader* Notifying = nullptr; // its played notification is being raised
    bool Quit = false;
    bool Resetting = false;
    bool Lost = false;                // a write failed: nothing more is played
    std::string Error;

    std::thread Writer;
    std::thread Notifier;
};

bool TPortAudioDevice::Open(const TWaveFormat& format, TWaveNotify notify, uintptr_t instance) {
    if (Stream) {
        std::lock_guard lock(Lock);
        Error = "the audio output is already open";
        return false;
    }
    PaSampleFormat sampleFormat = 0;
    switch (format.BitsPerSample) {
    case 8: sampleFormat = paUInt8; break;
    case 16: sampleFormat = paInt16; break;
    case 24: sampleFormat = paInt24; break;
    case 32: sampleFormat = paInt32; break;
    }
    std::string error;
    if (format.FormatTag != kWaveFormatPcm || sampleFormat == 0 || format.Channels == 0 ||
        format.BlockAlign == 0 || format.SamplesPerSec == 0) {
        error = "unsupported PCM format";
    } else {
        InstallQuietHandlers();
        PaError result = Pa_Initialize();
        if (result != paNoError) {
            error = PaErrorLine("PortAudio could not start", result);
        } else {
            const PaDeviceIndex device = Pa_GetDefaultOutputDevice();
            if (device == paNoDevice) {
                error = "PortAudio found no output device";
            } else {
                PaStreamParameters output{};
                output.device = device;
                output.channelCount = format.Channels;
                output.sampleFormat = sampleFormat;
                // The high latency: a refill that runs late on a loaded machine must not starve
                // the device. The ring of queued buffers comes on top of it.
                output.suggestedLatency = Pa_GetDeviceInfo(device)->defaultHighOutputLatency;
                PaStream* stream = nullptr;
                result = Pa_OpenStream(&stream, nullptr, &output, format.SamplesPerSec,
                                       paFramesPerBufferUnspecified, paNoFlag, nullptr, nullptr);
                if (result == paNoError) {
                    result = Pa_StartStream(stream);
                    if (result != paNoError) Pa_CloseStream(stream);
                }
                if (result == paNoError) {
                    Stream = stream;
                } else {
                    error = PaErrorLine("the audio output could not be opened", result);
                }
            }
            if (!Stream) Pa_Terminate();
        }
    }
    if (!Stream) {
        std::lock_guard lock(Lock);
        Error = error;
        return false;
    }

    {
        std::lock_guard lock(Lock);
        StreamRunning = true;
        const PaStreamInfo* info = Pa_GetStreamInfo(Stream);
        Latency = info ? info->outputLatency : 0.0;
        Notify = notify;
        Instance = instance;
        BlockAlign = format.BlockAlign;
        Queue = {};
        Played = {};
        Writing = Notifying = nullptr;
        Quit = Resetting = Lost = false;
        Error.clear();
    }
    Writer = std::thread([this] { WriterLoop(); });
    Notifier = std::thread([this] { NotifierLoop(); });
    if (Notify) Notify(this, kWaveOpened, Instance, 0, 0);
    return true;
}

void TPortAudioDevice::Prepare(TWaveHeader* header) {
    std::lock_guard lock(Lock);
    header->Flags |= kWaveHeaderPrepared;
}

void TPortAudioDevice::Unprepare(TWaveHeader* header) {
    std::lock_guard lock(Lock);
    if (!(header->Flags & kWaveHeaderInQueue)) header->Flags &= ~kWaveHeaderPrepared;
}

bool TPortAudioDevice::Write(TWaveHeader* header) {
    std::lock_guard lock(Lock);
    if (!Stream || !(header->Flags & kWaveHeaderPrepared) || (header->Flags & kWaveHeaderInQueue))
        return false;
    if (!Queue.Push(header)) return false;
    header->Flags = (header->Flags | kWaveHeaderInQueue) & ~kWaveHeaderDone;
    WriterWake.notify_one();
    return true;
}

void TPortAudioDevice::Fail(std::string line) {
    Lost = true;
    Error = std::move(line);
}

void TPortAudioDevice::WriterLoop() {
    BlockSignalsOnThisThread();
    std::unique_lock lock(Lock);
    for (;;) {
        WriterWake.wait(lock, [&] { return Quit || (!Lost && !Resetting && Queue.Count > 0); });
        if (Quit) return;
        TWaveHeader* header = Queue.Front();
        Writing = header;
        const bool start = !StreamRunning;
        StreamRunning = true;
        lock.unlock();

        // After a reset the stream was aborted: start it again for the new buffers.
        PaError result = start ? Pa_StartStream(Stream) : paNoError;
        if (result == paNoError)
            result = Pa_WriteStream(Stream, header->Data, header->BufferLength / BlockAlign);

        lock.lock();
        Writing = nullptr;
        Idle.notify_all();
        if (Resetting) continue;   // Reset hands the header back
        // An underrun has been recovered from by PortAudio and the data was written anyway.
        if (result != paNoError && result != paOutputUnderflowed) {
            // The device is gone (sound server ended, card removed): nothing more is played
            // and nothing is refilled, so the output falls silent without spinning.
            Fail(PaErrorLine("the audio output was lost", result));
            lock.unlock();
            if (Notify) Notify(this, kWaveClosed, Instance, 0, 0);
            lock.lock();
            continue;
        }
        Queue.Pop();
        header->Flags = (header->Flags & ~kWaveHeaderInQueue) | kWaveHeaderDone;
        Played.Push(header);   // cannot overflow: Played and Queue share their headers
        NotifierWake.notify_one();
    }
}

void TPortAudioDevice::NotifierLoop() {
    BlockSignalsOnThisThread();
    std::unique_lock lock(Lock);
    for (;;) {
        NotifierWake.wait(lock, [&] { return Quit || (!Resetting && Played.Count > 0); });
        if (Quit) return;
        TWaveHeader* header = Played.Pop();
        Notifying = header;
        lock.unlock();
        if (Notify) Notify(this, kWaveDonePlaying, Instance, reinterpret_cast<uintptr_t>(header), 0);
        lock.lock();
        Notifying = nullptr;
        Idle.notify_all();
    }
}

void TPortAudioDevice::Reset() {
    std::unique_lock lock(Lock);
    if (!Stream) return;
    Resetting = true;   // the writer takes no further buffer
    // A write under way ends within one buffer's time while the device plays; aborting under
    // it would make PortAudio print its failure on stderr. Only a device that has stopped
    // moving is aborted under a write (which then returns at once).
    Idle.wait_for(lock, std::chrono::milliseconds(250), [&] { return Writing == nullptr; });
    const bool running = StreamRunning;
    StreamRunning = false;
    lock.unlock();
    // Abort rather than stop: stopping would wait for the device to play out its buffer.
    if (running) Pa_AbortStream(Stream);
    lock.lock();
    Idle.wait(lock, [&] { return Writing == nullptr && Notifying == nullptr; });

    // Hand back in play order: first what was played but not yet notified, then the queue.
    std::array<TWaveHeader*, 2 * THeaderFifo::kCapacity> handBack{};
    int count = 0;
    while (Played.Count > 0) handBack[count++] = Played.Pop();
    while (Queue.Count > 0) {
        TWaveHeader* header = Queue.Pop();
        header->Flags = (header->Flags & ~kWaveHeaderInQueue) | kWaveHeaderDone;
        handBack[count++] = header;
    }
    lock.unlock();
    for (int i = 0; i < count; ++i)
        if (Notify) Notify(this, kWaveDonePlaying, Instance, reinterpret_cast<uintptr_t>(handBack[i]), 0);
    lock.lock();
    Resetting = false;
    WriterWake.notify_one();
    NotifierWake.notify_one();
}

void TPortAudioDevice::Close() {
    std::unique_lock lock(Lock);
    if (!Stream) return;
    Quit = true;
    WriterWake.notify_all();
    NotifierWake.notify_all();
    Idle.wait_for(lock, std::chrono::milliseconds(250), [&] { return Writing == nullptr; });   // as in Reset
    const bool running = StreamRunning;
    StreamRunning = false;
    lock.unlock();
    if (running) Pa_AbortStream(Stream);
    Writer.join();
    Notifier.join();
    Pa_CloseStream(Stream);
    Pa_Terminate();
    lock.lock();
    const bool lost = Lost;   // read after the join: the writer may have lost the device meanwhile
    Stream = nullptr;
    Queue = {};
    Played = {};
    lock.unlock();
    if (!lost && Notify) Notify(this, kWaveClosed, Instance, 0, 0);
}

double TPortAudioDevice::OutputLatency() const {
    std::lock_guard lock(Lock);
    return Stream ? Latency : 0.0;
}

std::string TPortAudioDevice::LastError() const {
    std::lock_guard lock(Lock);
    return Error;
}

}  // namespace

TAudioDevice& PortAudioOutput() {
    static TPortAudioDevice device;
    return device;
}
