#include "sound_output.h"

#ifdef FLUMBARRA_HAVE_AUDIO
#include "sound_out.h"

TSoundOutput LiveSoundOutput() { return {&SoundStart, &SoundStop, &SetOnSoundFill, &SoundBuffer}; }

#else

namespace {
int16_t* NoBuffer = nullptr;
}

TSoundOutput LiveSoundOutput() {
    return {[] {}, [] {}, [](TSoundFillEvent) {}, &NoBuffer};
}

#endif
