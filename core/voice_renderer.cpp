#include "voice_renderer.h"

#include <cmath>
#include <cstring>

namespace {

// Every formula is evaluated in double from single operands and rounded to single once, where
// its result is stored. `Single` marks those roundings.
inline float Single(double x) { return static_cast<float>(x); }

// Triangle of the waveform phase (bits 8..23): 0 at phase 0, 1 at the half cycle. Exact in single.
inline float Triangle(uint32_t accumulator) {
    const uint32_t p = (accumulator >> 8) & 65535u;
    return p < 32768u ? static_cast<float>(p) / 32768.0f
                      : static_cast<float>(65536u - p) / 32768.0f;
}

// Limits a value to [0, 1]; a value that is not a number becomes 0.
inline float ClampUnit(float x) {
    if (!(x >= 0.0f)) x = 0.0f;
    if (x > 1.0f) x = 1.0f;
    return x;
}

inline float RateCoefficient(float rate) { return PowerF(Single(0.4 * rate), 4.0f); }

enum : uint8_t { kAttack = 0, kDecay = 1, kRelease = 2 };

// One step of an attack-decay-release envelope. Returns the new level.
inline float StepEnvelope(uint8_t& stage, float level, float attack, float decay, float release,
                          float sustain) {
    switch (stage) {
        case kAttack:
            level = Single((1.0 - level) * attack + level);
            if (level >= 0.9) stage = kDecay;   // compared in double: 0.9f is below 0.9
            return level;
        case kDecay:
            return Single((static_cast<double>(sustain) - level) * decay + level);
        case kRelease:
            return Single((0.0 - level) * release + level);
        default:
            return level;
    }
}

}  // namespace

float PowerF(float base, float exponent) {
    if (!(base > 0.0f)) return 0.0f;
    return Single(std::exp(static_cast<double>(exponent) * std::log(static_cast<double>(base))));
}

TVoiceBlockValues VoiceBlockValues(const TAnalogVoice& v) {
    TVoiceBlockValues k;
    k.AmpAttack = RateCoefficient(v.AmpAttack);
    k.AmpDecay = RateCoefficient(v.AmpDecay);
    k.AmpRelease = RateCoefficient(v.AmpRelease);
    k.PwAttack = RateCoefficient(v.PwAttack);
    k.PwDecay = RateCoefficient(v.PwDecay);
    k.PwRelease = RateCoefficient(v.PwRelease);
    k.CutAttack = RateCoefficient(v.CutAttack);
    k.CutDecay = RateCoefficient(v.CutDecay);
    k.CutRelease = RateCoefficient(v.CutRelease);
    k.Feedback = PowerF(Single(0.79 * v.Resonance + 0.1), 0.1f);
    k.Smoothing = v.Smoothing;
    k.ClipLimit = Single((1.0 - v.Drive) * 3.0);
    return k;
}

bool BeginVoiceBlock(TAnalogVoice& v) {
    if (v.NoteOn) {
        v.OscPhase = v.Lfo1Phase = v.Lfo2Phase = 0;
        v.AmpLevel = v.PwLevel = v.CutLevel = 0.0f;
        v.AmpStage = v.PwStage = v.CutStage = kAttack;
        v.FilterPos = v.FilterVel = v.SmoothState = 0.0f;
        v.Silent = false;
    }
    if (v.Silent) return false;   // gate flags stay pending
    if (v.NoteOff) v.AmpStage = v.PwStage = v.CutStage = kRelease;
    v.NoteOn = false;
    v.NoteOff = false;
    return true;
}

void RenderVoice(int16_t* block, int32_t frames, TAnalogVoice& v) {
    if (!BeginVoiceBlock(v)) {
        if (frames > 0) std::memset(block, 0, sizeof(int16_t) * 2 * static_cast<size_t>(frames));
        return;
    }
    const TVoiceBlockValues k = VoiceBlockValues(v);
    const double limit = k.ClipLimit;

    for (int32_t s = 0; s < frames; ++s) {
        // 1. Waveforms.
        const float o = Triangle(v.OscPhase);
        const float l1 = Triangle(v.Lfo1Phase) - 0.5f;
        const float l2 = Triangle(v.Lfo2Phase) - 0.5f;

        // 2-3. Pulse width around 0.5 and cutoff from 0, each clamped to [0, 1].
        const float w = ClampUnit(Single((static_cast<double>(v.PwLevel) - 0.5) * v.PwEnvDepth + 0.5 +
                                         static_cast<double>(l1) * v.PwLfo1 +
                                         static_cast<double>(l2) * v.PwLfo2));
        const float c = ClampUnit(Single(static_cast<double>(v.CutLevel) * v.CutEnvDepth +
                                         static_cast<double>(l1) * v.CutLfo1 +
                                         static_cast<double>(l2) * v.CutLfo2));

        // 4. Pulse with linear edges 0.02 wide. The edge keeps its true division.
        float q = 0.0f;
        if (o > w) {
            const float d = Single(static_cast<double>(o) - w);
            q = d >= 0.02 ? 1.0f : Single(d / 0.02);
        }

        // 5-6. Mean-free filter input through the two-pole filter.
        const float x = Single(static_cast<double>(q) + w - 1.0);
        v.FilterVel = Single((static_cast<double>(x) - v.FilterPos) * c + v.FilterVel);
        v.FilterPos = Single((static_cast<double>(v.FilterPos) + v.FilterVel) * k.Feedback);

        // 7. Clip a copy at the limit; normalise when Drive shrank it. A limit of 0 or below
        // (Drive of 1 or more) collapses the clip range: the signal is 0.
        float y = v.FilterPos;
        if (y > limit) y = k.ClipLimit;
        if (y < -limit) y = -k.ClipLimit;
        if (limit < 3.0) y = limit > 0.0 ? Single(y / limit) : 0.0f;

        // 8-9. Smoother, then the amplitude with its -0.5 offset.
        v.SmoothState = Single((static_cast<double>(y) - v.SmoothState) * k.Smoothing + v.SmoothState);
        const float a = Single((static_cast<double>(v.SmoothState) - 0.5) * v.AmpLevel * v.Volume * 65000.0);

        // 10. Pan; the products are not rounded to single before truncation.
        block[2 * s] = TruncToSample(static_cast<double>(a) * v.Pan);
        block[2 * s + 1] = TruncToSample((1.0 - v.Pan) * static_cast<double>(a));

        // 11. Phases, modulo 2^32.
        v.OscPhase += static_cast<uint32_t>(v.OscStep);
        v.Lfo1Phase += static_cast<uint32_t>(v.Lfo1Step);
        v.Lfo2Phase += static_cast<uint32_t>(v.Lfo2Step);

        // 12. Envelopes: amplitude, pulse width, cutoff.
        v.AmpLevel = StepEnvelope(v.AmpStage, v.AmpLevel, k.AmpAttack, k.AmpDecay, k.AmpRelease, v.AmpSustain);
        if (v.AmpStage == kRelease && v.AmpLevel < 1e-5) v.Silent = true;
        v.PwLevel = StepEnvelope(v.PwStage, v.PwLevel, k.PwAttack, k.PwDecay, k.PwRelease, v.PwSustain);
        v.CutLevel = StepEnvelope(v.CutStage, v.CutLevel, k.CutAttack, k.CutDecay, k.CutRelease, v.CutSustain);
    }
}
