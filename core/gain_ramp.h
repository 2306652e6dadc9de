// A linear gain ramp on the 16-bit stereo stream, placed by frame count: the sleep timer's
// fade-out and the short fades at a pause. Defined on frame numbers alone (never on clock
// time), so a file render applies exactly the gains the live output applied.
#pragma once

#include <cstdint>

// The gain at stream frame f is (f - Zero) / (Full - Zero), clamped to [0, 1]: 0 at frame
// Zero, 1 at frame Full. Zero > Full fades out (silence from Zero on), Zero < Full fades in.
// Zero == Full is no ramp (gain 1 everywhere).
struct TGainRamp {
    int64_t Zero = 0;   // frame where the gain is 0
    int64_t Full = 0;   // frame where the gain is 1
};

constexpr int64_t kSleepFadeFrames = 30 * 44100;   // the sleep timer fades out over its last 30 s
constexpr int64_t kPauseFadeFrames = 256;          // about 6 ms at each side of a pause

// The sleep timer's fade: full gain until 30 s before `endFrame`, silence from `endFrame` on.
constexpr TGainRamp SleepFade(int64_t endFrame) { return {endFrame, endFrame - kSleepFadeFrames}; }

// A ramp that holds over the frames [From, Until) only, gain 1 elsewhere: the sleep timer's fade
// as it was heard, which ends where the timer was switched off, changed or ran out.
struct TFadeSpan {
    TGainRamp Ramp;
    int64_t From = 0;
    int64_t Until = 0;
};

// The fade of a sleep timer set at frame `setAt` to end at `endFrame`, if it runs out.
constexpr TFadeSpan SleepFadeSpan(int64_t setAt, int64_t endFrame) {
    const TGainRamp ramp = SleepFade(endFrame);
    return {ramp, ramp.Full > setAt ? ramp.Full : setAt, endFrame};
}

double RampGain(const TGainRamp& ramp, int64_t frame);

// Scales `frames` interleaved stereo frames at `samples`, whose first is stream frame `first`,
// by the ramp's gain: each sample becomes the double product truncated toward zero. Frames at
// gain 1 are left untouched.
void ApplyGainRamp(int16_t* samples, int64_t frames, int64_t first, const TGainRamp& ramp);
// The same over the frames the span covers only.
void ApplyFadeSpan(int16_t* samples, int64_t frames, int64_t first, const TFadeSpan& span);
