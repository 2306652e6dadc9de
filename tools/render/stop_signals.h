// How flumbarra-render stops. The first SIGINT or SIGTERM asks the program to stop: it stops
// the sound or the render, cleans up and then ends by that signal (status 128 + N to a shell).
// A second one ends it at once, and so does a cleanup that has not finished 1.5 s after the
// first (a write blocked on a pipe whose reader reads nothing, say).
#pragma once

#include <csignal>

// The stop signal received, 0 while none has come. Set only by the signal handler.
extern volatile std::sig_atomic_t g_stopSignal;

// Installs the handlers. With `quietBrokenPipe` a reader that closes its end of the output
// ends the program quietly by SIGPIPE, as `cat` does; without it SIGPIPE is ignored (the
// sound server's sockets report a lost server as a write error).
void InstallStopHandlers(bool quietBrokenPipe);

// Ends the process by `signal` at once, with its default action. Async-signal-safe.
[[noreturn]] void EndBySignal(int signal);
