// Real-time scheduling for the live sound's threads (the one that hands frames to the sound
// server or the sound card, and the one that renders into the queued buffers), as players do:
// a busy machine then delays them behind nothing but other real-time work. Never for the
// window's thread or the export's render threads.
#pragma once

enum class TRealtimeWay {
    Direct,            // only the kernel call: no allocation, no I/O (for a thread already moving sound)
    DirectOrService,   // else the desktop's real-time service too (at a thread's start)
};

enum class TRealtimeOutcome {
    Direct,   // the kernel granted it (root, or a real-time limit for the user)
    Asked,    // refused; the desktop's real-time service was asked (it answers on a thread of its own)
    Normal,   // neither: the thread goes on under normal scheduling, silently
};

// Asks first-in-first-out real-time scheduling at a modest priority for the calling thread;
// threads it starts later get normal scheduling. Prints nothing. The service's request runs
// on a short-lived thread of its own (at most a few at once, each bounded by the bus's reply
// limit), so that a mute system bus delays no sound.
TRealtimeOutcome RaiseThisThreadToRealtime(TRealtimeWay way = TRealtimeWay::DirectOrService);

// For tests: while set, the kernel call is taken to have been refused as for a user without
// a real-time limit.
void SetRealtimeRefusedForTests(bool refused);
