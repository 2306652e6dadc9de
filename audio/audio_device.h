// The device layer under the wave output driver: open the default output for a PCM format with
// a notification procedure (opened, closed, buffer played), prepare and release a buffer, queue
// a buffer, reset, close. Two implementations: the callback device over a pulling stream
// (PortAudio for the real output; callback_device.h) and a simulated device that plays only
// when a test says so.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The PCM format given to the device. Field widths follow the classic wave format record:
// 16-bit tag, channels, block align, bits and extra size; 32-bit rates.
struct TWaveFormat {
    uint16_t FormatTag = 0;        // 1: integer PCM
    uint16_t Channels = 0;
    uint32_t SamplesPerSec = 0;    // frames per second
    uint32_t AvgBytesPerSec = 0;   // BlockAlign * SamplesPerSec
    uint16_t BlockAlign = 0;       // bytes per frame: Channels * (BitsPerSample div 8)
    uint16_t BitsPerSample = 0;
    uint16_t ExtraSize = 0;        // bytes of format-specific data after the record: none
};

constexpr uint16_t kWaveFormatPcm = 1;

// Header flags, kept by the device once the driver has set the header up.
constexpr uint32_t kWaveHeaderDone = 0x01;      // handed back: played, or returned by a reset
constexpr uint32_t kWaveHeaderPrepared = 0x02;  // prepared for the device, may be queued
constexpr uint32_t kWaveHeaderInQueue = 0x10;   // queued, not yet handed back

// One device buffer. The driver owns the header and its data; while the header is queued the
// device reads the data and writes the flags.
struct TWaveHeader {
    char* Data = nullptr;         // first byte of the buffer
    uint32_t BufferLength = 0;    // bytes in the buffer, a whole number of frames
    uint32_t BytesRecorded = 0;   // unused by output
    uintptr_t User = 0;           // free for the driver
    uint32_t Flags = 0;           // kWaveHeader*
    uint32_t Loops = 0;           // times to play the buffer; only 1 is supported
};

// Notification messages.
constexpr uint32_t kWaveOpened = 955;   // the device is open
constexpr uint32_t kWaveClosed = 956;   // the device is closed, or has been lost
constexpr uint32_t kWaveDonePlaying = 957;   // Param1: the TWaveHeader* handed back
constexpr uint32_t kWaveGap = 958;   // Param1: the const TWaveGap* (valid during the call)

// A stretch where the output was lost and nothing was heard, told once the sound is back.
// Frames count the device's whole output from Open, in the order written.
struct TWaveGap {
    uint64_t HeardFrames = 0;     // frames heard before the output was lost
    uint64_t SkippedFrames = 0;   // frames written after those that will never be heard (0: exact join)
    double SilentSeconds = 0;     // from the loss until the sound came back
};

class TAudioDevice;

// The notification procedure. Device: the device that notifies; Instance: the value given to
// Open; Param1 of kWaveDonePlaying: the header's address, of kWaveGap the gap's. Param2 is
// always 0.
using TWaveNotify = void (*)(TAudioDevice* device, uint32_t message, uintptr_t instance,
                             uintptr_t param1, uintptr_t param2);

// An output device with one stream at a time. Open, Prepare, Unprepare, Reset and Close are
// called on one thread of the user; Write may also be called from inside a notification.
// Notifications: kWaveOpened inside Open; kWaveDonePlaying on the device's own notification
// thread for each played buffer in queue order, and on the caller's thread for each buffer a
// Reset hands back; kWaveClosed inside Close, or on a device thread once when the device is
// lost mid-stream (the queued buffers then stay queued, unplayed, until Reset or Close).
// kWaveGap, from a device that survives the loss of its output, on the notification thread.
class TAudioDevice {
public:
    virtual ~TAudioDevice() = default;

    // Opens the default output for the format and raises kWaveOpened. False (with LastError
    // set) when there is no device or it refuses the format; nothing is then notified.
    virtual bool Open(const TWaveFormat& format, TWaveNotify notify, uintptr_t instance) = 0;
    virtual void Prepare(TWaveHeader* header) = 0;
    virtual void Unprepare(TWaveHeader* header) = 0;
    // Queues a prepared header behind the others. False if the header is not prepared, is
    // already queued, or no stream is open.
    virtual bool Write(TWaveHeader* header) = 0;
    // Stops playback at once and hands back every queued buffer with kWaveDonePlaying, in queue
    // order. When it returns no device thread reads a buffer or raises a notification. Returns
    // within a second whatever the device does. (One exception: a platform thread stalled inside
    // the callback device's callback past the stop's limit keeps the buffers it holds and hands
    // them back itself, through the notification thread, once it goes on; see callback_device.h.)
    virtual void Reset() = 0;
    // Ends the stream; raises kWaveClosed unless the loss of the device already did. Returns
    // within a second whatever the device does.
    virtual void Close() = 0;
    // Seconds of audio the device holds beyond the buffers still queued (its own buffering).
    virtual double OutputLatency() const = 0;
    // One human-readable line about the last failure (open failed, device lost), or "".
    virtual std::string LastError() const = 0;
};

// One output a device implementation offers, for the user to choose.
struct TOutputDeviceInfo {
    std::string Name;          // what --device and the settings keep: a sink's or a device's name
    std::string Description;   // what the desktop shows
    std::string HostApi;       // "PulseAudio", or PortAudio's host API ("ALSA", "JACK Audio Connection Kit")
    bool IsDefault = false;    // the default output
};

// PortAudio's output devices (ALSA, JACK), PortAudio's default marked; empty with `error` set
// when PortAudio cannot start.
std::vector<TOutputDeviceInfo> ListPortAudioOutputs(std::string& error);
// The device the next PortAudio open plays on, by its exact name; "" for PortAudio's default.
void SetPortAudioDevice(const std::string& name);

// The process's PortAudio output: a callback device over a PortAudio callback stream.
// PortAudio is initialised on Open and terminated on Close, so every open looks at the devices
// present at that moment.
TAudioDevice& PortAudioOutput();
