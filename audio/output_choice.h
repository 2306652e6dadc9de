// Which output the sound output service opens, for both programs: one of the sound server's
// sinks or one of PortAudio's devices (ALSA, JACK) by name, or the default output (the
// server's default sink when a server answers, else PortAudio's default).
#pragma once

#include <string>
#include <vector>

#include "pulse_device.h"

// The outputs to choose from: the sound server's sinks, then PortAudio's devices; empty, with
// `error` set, when there are none.
std::vector<TOutputDeviceInfo> ListOutputDevices(std::string& error);

// Makes the next SoundStart open `request` (an exact sink name or a unique part of its name or
// description; "" for the default). False, with `error` naming the choices, when nothing
// matches; the choice is then left as it was.
bool UseOutputDevice(const std::string& request, std::string& error);

// Moves the running output to the sound server's sink `sinkName` ("" = the server's default)
// without a gap. Only while the sound server's output plays; false otherwise.
bool SwitchOutputDevice(const std::string& sinkName);

// Holds (corks) or releases the running output where it is the sound server's: it stops within
// a few milliseconds and what it holds waits, to the sample. False for other outputs.
bool HoldOutput(bool hold);

// The sink now playing, or "" (none, or PortAudio's default).
std::string OutputDeviceInUse();
