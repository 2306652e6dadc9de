/*
 * Fills the table from the audio layer when that is built in, otherwise with functions that do
 * nothing, leaving TakeGap null.
 */
#include "sound_output.h"

#ifdef FLUMBARRA_HAVE_AUDIO
#include "output_choice.h"
#include "sound_out.h"

TSoundOutput LiveSoundOutput() {
    return {&SoundStart, &SoundStop, &SetOnSoundFill, &SoundBuffer, &HoldOutput, &SoundTakeGap};
}

#else

namespace {
int16_t* NoBuffer = nullptr;
}

TSoundOutput LiveSoundOutput() {
    return {[] {}, [] {}, [](TSoundFillEvent) {}, &NoBuffer, [](bool) { return false; }};
}

#endif
