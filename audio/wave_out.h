// The wave output driver: streams PCM to the default output through a ring of equally sized
// buffers. Each buffer is filled by the installed fill handler, queued, and refilled and queued
// again from the device's played notification, so the device's progress alone drives the
// filling. One stream per process: plain procedures over the module state below.
//
// Calling order: optionally WaveSetBufferCount, WaveSetFillHandler (and WaveSetDevice), then
// WaveInit, WaveStart, and at the end WaveStop and WaveDone, all on one thread of the caller.
// The fill handler must not call WaveStop or WaveDone.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "audio_device.h"
#include "sound_fill_event.h"

constexpr int32_t kWaveMaxBuffers = 16;

// Fills the whole buffer: Buffer is its first byte, Bytes its size (always WaveBufferBytes).
using TWaveFillProc = void (*)(void* buffer, int32_t bytes);

// Module state. The flags that the notification thread reads are atomic.
extern bool WaveInitialized;                      // WaveInit .. WaveDone: format set, buffers exist
extern int32_t WaveBufferCount;                   // buffers in the ring, 2..16 (start: 2)
extern std::atomic<TWaveFillProc> WaveFillProc;   // may be none
extern TAudioDevice* WaveDevice;                  // the open device, or none
extern TWaveHeader WaveHeaders[kWaveMaxBuffers];  // only the first WaveBufferCount are used
extern std::atomic<bool> WaveStopping;            // set by WaveStop: played buffers are not refilled
extern TWaveFormat WaveFormat;
extern int32_t WaveBufferBytes;                   // bytes in every buffer
extern std::atomic<bool> WaveDeviceOpen;          // between the open and the close notification

// Count limited to 2..16; does nothing while the driver is initialized.
void WaveSetBufferCount(int32_t count);
// Installs the fill handler, at any time; nullptr removes it.
void WaveSetFillHandler(TWaveFillProc fillProc);
// The device the next WaveStart opens: a test's simulated device, or nullptr for PortAudio.
void WaveSetDevice(TAudioDevice* device);

// Sets the format, sizes and allocates the (uncleared) buffers. Does nothing while initialized.
void WaveInit(int32_t sampleRate, int32_t channels, int32_t bitsPerSample, int32_t framesPerBuffer);
// Opens the device and queues every buffer, each filled first, buffer by buffer on the
// caller's thread. Without a device each buffer is still filled once and nothing plays.
void WaveStart();
// Ends the stream: no refill runs or queues a buffer once this has begun, and when it returns
// no thread touches the buffers any more. The device is reset, released and closed.
void WaveStop();
// Stops a stream that is still open, frees the buffers, back to not initialized.
void WaveDone();

// The notification procedure given to the device.
void WaveCallback(TAudioDevice* device, uint32_t message, uintptr_t instance, uintptr_t param1,
                  uintptr_t param2);

// From inside the fill handler: the oldest gap the device told of since WaveStart and not yet
// taken, placed against the frames filled before this fill. False when there is none.
bool WaveTakeGap(TSoundGap& gap);

// The device's line about its last failure (open refused, device lost), or "".
std::string WaveLastError();
// Seconds of audio the open device buffers beyond the queued ring; 0 without a device.
double WaveOutputLatency();
