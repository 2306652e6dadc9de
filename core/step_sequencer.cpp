/*
 * Turns one grid column per tick into note flags, track t driving voice t, and leaves the sound
 * itself to the engine's rendering.
 */
#include "step_sequencer.h"

#include <cstring>

void TEasySequencer::Tick() {
    const int32_t step = Position & (kStepCount - 1);   // never index outside the grid
    if (Engine) {
        for (int t = 0; t < kTrackCount; ++t) {
            const int32_t cell = Steps[t][step];
            TAnalogVoice& voice = Engine->Voices[t];
            if (cell > kReleaseCell) {
                voice.NoteOn = true;
                voice.OscStep = cell;
            } else if (cell == kReleaseCell) {
                voice.NoteOff = true;
            }
        }
    }
    // Starts from the masked step, so 16383 is followed by 0 and Position ends in range.
    Position = (step + 1) & (kStepCount - 1);
}

void TEasySequencer::Clear() {
    std::memset(Steps, 0, sizeof Steps);
    SilenceAndRewind();
}

void TEasySequencer::SilenceAndRewind() {
    if (Engine) {
        for (TAnalogVoice& voice : Engine->Voices) voice.Silent = true;
    }
    Position = 0;
}
