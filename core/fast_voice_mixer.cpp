#include "fast_voice_mixer.h"

#include <algorithm>
#include <cmath>
#include <cstring>


namespace {

inline uint32_t Bits(float x) {
    uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// Largest |a| for which both channel products a * Pan and (1 - Pan) * a stay below 32768 in
// magnitude, so that their truncation is the sample itself; 0 (always the exact scalar way)
// for a Pan beyond 2^20 or not a number. (Within 2^20, the products of an |a| below 2^-126
// truncate to 0, however a was rounded.)
double SampleBound(double pan, double panRight) {
    const double m = std::max(std::fabs(pan), std::fabs(panRight));
    if (m <= 1.0) return 32000.0;
    return m <= 0x1p20 ? 32000.0 / m : 0.0;
}

}  // namespace

const TVoiceBlockValues& TFastVoiceMixer::BlockValues(int index, const TAnalogVoice& v) {
    TCachedBlockValues& c = Cache[index];
    const uint32_t key[11] = {Bits(v.AmpAttack), Bits(v.AmpDecay),  Bits(v.AmpRelease), Bits(v.PwAttack),
                              Bits(v.PwDecay),   Bits(v.PwRelease), Bits(v.CutAttack),  Bits(v.CutDecay),
                              Bits(v.CutRelease), Bits(v.Resonance), Bits(v.Drive)};
    if (!c.Valid || std::memcmp(c.Key, key, sizeof key) != 0) {
        std::memcpy(c.Key, key, sizeof key);
        c.Values = VoiceBlockValues(v);
        c.Valid = true;
    }
    c.Values.Smoothing = v.Smoothing;   // read at every block
    return c.Values;
}

void TFastVoiceMixer::Gather(const TAnalogVoice* voices) {
    TVoiceLanes& ln = Lanes;
    const int32_t used = ln.Groups * ln.Lanes;
    for (int32_t j = 0; j < used; ++j) {
        const int index = ln.Voice[std::min(j, ln.Count - 1)];
        const TAnalogVoice& v = voices[index];
        const TVoiceBlockValues& k = BlockValues(index, v);
        auto set = [&](int field, double value) { ln.Real[field][j] = value; };
        set(kPwEnvDepth, v.PwEnvDepth);
        set(kPwLfo1, v.PwLfo1);
        set(kPwLfo2, v.PwLfo2);
        set(kCutEnvDepth, v.CutEnvDepth);
        set(kCutLfo1, v.CutLfo1);
        set(kCutLfo2, v.CutLfo2);
        set(kVolume, j < ln.Count ? v.Volume : 0.0f);   // padding lanes add zeros
        set(kPan, v.Pan);
        set(kPanRight, 1.0 - static_cast<double>(v.Pan));
        set(kAmpSustain, v.AmpSustain);
        set(kPwSustain, v.PwSustain);
        set(kCutSustain, v.CutSustain);
        set(kAmpAttack, k.AmpAttack);
        set(kAmpDecay, k.AmpDecay);
        set(kAmpRelease, k.AmpRelease);
        set(kPwAttack, k.PwAttack);
        set(kPwDecay, k.PwDecay);
        set(kPwRelease, k.PwRelease);
        set(kCutAttack, k.CutAttack);
        set(kCutDecay, k.CutDecay);
        set(kCutRelease, k.CutRelease);
        set(kFeedback, k.Feedback);
        set(kSmoothing, k.Smoothing);
        set(kClipLimit, k.ClipLimit);
        set(kSampleBound, SampleBound(v.Pan, 1.0 - static_cast<double>(v.Pan)));
        set(kAmpLevel, v.AmpLevel);
        set(kPwLevel, v.PwLevel);
        set(kCutLevel, v.CutLevel);
        set(kAmpStage, v.AmpStage);
        set(kPwStage, v.PwStage);
        set(kCutStage, v.CutStage);
        set(kFilterPos, v.FilterPos);
        set(kFilterVel, v.FilterVel);
        set(kSmoothState, v.SmoothState);
        set(kEnded, 0.0);
        ln.Phase[kOscPhase][j] = v.OscPhase;
        ln.Phase[kLfo1Phase][j] = v.Lfo1Phase;
        ln.Phase[kLfo2Phase][j] = v.Lfo2Phase;
        ln.Step[kOscPhase][j] = static_cast<uint32_t>(v.OscStep);
        ln.Step[kLfo1Phase][j] = static_cast<uint32_t>(v.Lfo1Step);
        ln.Step[kLfo2Phase][j] = static_cast<uint32_t>(v.Lfo2Step);
    }
}

void TFastVoiceMixer::Scatter(TAnalogVoice* voices) const {
    const TVoiceLanes& ln = Lanes;
    for (int32_t j = 0; j < ln.Count; ++j) {
        TAnalogVoice& v = voices[ln.Voice[j]];
        // Every value was rounded to single (or copied from one), so the narrowing is exact.
        v.AmpLevel = static_cast<float>(ln.Real[kAmpLevel][j]);
        v.PwLevel = static_cast<float>(ln.Real[kPwLevel][j]);
        v.CutLevel = static_cast<float>(ln.Real[kCutLevel][j]);
        v.AmpStage = static_cast<uint8_t>(ln.Real[kAmpStage][j]);
        v.PwStage = static_cast<uint8_t>(ln.Real[kPwStage][j]);
        v.CutStage = static_cast<uint8_t>(ln.Real[kCutStage][j]);
        v.FilterPos = static_cast<float>(ln.Real[kFilterPos][j]);
        v.FilterVel = static_cast<float>(ln.Real[kFilterVel][j]);
        v.SmoothState = static_cast<float>(ln.Real[kSmoothState][j]);
        v.OscPhase = ln.Phase[kOscPhase][j];
        v.Lfo1Phase = ln.Phase[kLfo1Phase][j];
        v.Lfo2Phase = ln.Phase[kLfo2Phase][j];
        if (ln.Real[kEnded][j] != 0.0) v.Silent = true;
    }
}

void TFastVoiceMixer::Mix(TAnalogVoice* voices, const bool* renders, int count, int32_t (*ring)[2],
                          uint32_t start, uint32_t mask, int32_t frames) {
    TVoiceLanes& ln = Lanes;
    // Sounding voices, ordered by amplitude stage (attack, decay, release, other; voice order
    // within a stage): voices whose envelopes hold share groups more often, and a group is held
    // only when all its lanes are. The order of the lanes changes no sample (integer sums).
    int16_t byStage[4][256];
    int32_t inStage[4] = {};
    for (int i = 0; i < count; ++i) {
        if (!renders[i] || !BeginVoiceBlock(voices[i])) continue;
        const int stage = std::min<int>(voices[i].AmpStage, 3);
        byStage[stage][inStage[stage]++] = static_cast<int16_t>(i);
    }
    ln.Count = 0;
    for (int stage = 0; stage < 4; ++stage) {
        for (int32_t j = 0; j < inStage[stage]; ++j) ln.Voice[ln.Count++] = byStage[stage][j];
    }
    if (ln.Count == 0 || frames <= 0) return;   // silent voices add only zeros
    ln.Lanes = FastLaneCount();
    ln.Groups = (ln.Count + ln.Lanes - 1) / ln.Lanes;
    Gather(voices);
    RenderLaneGroups(ln, 0, ln.Groups, frames, ring, start, mask);
    Scatter(voices);
}
