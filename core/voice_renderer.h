// The exact per-voice renderer: every formula evaluated in double, stored as single.
#pragma once

#include <cstdint>

#include "analog_voice.h"

// base^exponent as e^(exponent * ln base), in double, rounded to single; 0 for a base that
// is 0, negative or not a number.
float PowerF(float base, float exponent);

// Values a block forms once from the patch before its first frame.
struct TVoiceBlockValues {
    float AmpAttack, AmpDecay, AmpRelease;   // per-frame envelope coefficients
    float PwAttack, PwDecay, PwRelease;
    float CutAttack, CutDecay, CutRelease;
    float Feedback;                          // filter feedback factor
    float Smoothing;                         // smoother coefficient
    float ClipLimit;                         // (1 - Drive) * 3
};

TVoiceBlockValues VoiceBlockValues(const TAnalogVoice& voice);

// Takes up the gate flags at the start of a block. Returns false when the voice is silent,
// in which case the block is all zeros and the voice must not be rendered.
bool BeginVoiceBlock(TAnalogVoice& voice);

// Renders `frames` interleaved stereo frames (left first) into `block` and advances the voice.
// Writes 2 * frames samples (zeros for a silent voice), nothing when frames <= 0.
void RenderVoice(int16_t* block, int32_t frames, TAnalogVoice& voice);

// A channel product becomes a sample by truncation toward zero, keeping the low 16 bits (no
// saturation). A product that is not a number or beyond the 64-bit range gives 0.
inline int16_t TruncToSample(double value) {
    if (!(value > -9223372036854775808.0 && value < 9223372036854775808.0)) return 0;
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(static_cast<int64_t>(value))));
}
