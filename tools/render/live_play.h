// Headless live play: the piece streamed through the sound output service exactly as the
// window plays it, until a length has been heard or a stop signal arrives.
#pragma once

#include <csignal>

#include "render_options.h"

// Plays options' seed, settings and restarts; endless when no length is given. Returns the
// exit status: 0 when the length was played or `stopSignal` became non-zero, 1 (with one line
// on stderr) when there is no audio output device or it is lost mid-play.
// --list-devices: one line per output on stdout (name, host API, description; "* " marks the
// default): the sound server's sinks, then PortAudio's devices. Status 0, or 1 with one line on
// stderr when there is none.
int ListOutputs();

int PlayLive(const TRenderOptions& options, const volatile std::sig_atomic_t& stopSignal);
