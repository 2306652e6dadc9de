// The sounding voices of one tick as a structure of arrays, one SIMD lane per voice, and the
// vector kernel that renders them. Lanes hold doubles: every single-precision field is copied
// exactly, and the kernel rounds to single wherever the exact renderer stores.
#pragma once

#include <cstdint>
#include <vector>

#include "voice_renderer.h"

constexpr int kMaxLanes = 8;           // doubles in the widest vector (AVX-512)
constexpr int kLaneSlots = 256 + 16;   // every voice plus a padded last group; rows stay 64-byte aligned

// Real-valued rows of TVoiceLanes.
enum ELaneReal : int {
    // Patch fields read every frame.
    kPwEnvDepth, kPwLfo1, kPwLfo2, kCutEnvDepth, kCutLfo1, kCutLfo2, kVolume,
    kPan,            // share of the left channel
    kPanRight,       // 1 - Pan in double, as the right channel's product uses it
    kAmpSustain, kPwSustain, kCutSustain,
    // Values formed once per block (VoiceBlockValues).
    kAmpAttack, kAmpDecay, kAmpRelease, kPwAttack, kPwDecay, kPwRelease,
    kCutAttack, kCutDecay, kCutRelease, kFeedback, kSmoothing, kClipLimit,
    kSampleBound,    // |a| below this: both channel products lie inside the 16-bit range
    // Running state. Stages are 0 attack, 1 decay, 2 release, anything else frozen.
    kAmpLevel, kPwLevel, kCutLevel, kAmpStage, kPwStage, kCutStage,
    kFilterPos, kFilterVel, kSmoothState,
    kEnded,          // 1 once the amplitude release fell below 1e-5 in this block (Silent)
    kLaneRealCount
};

// Phase rows (unsigned 32-bit, 2^-24 cycles) of TVoiceLanes.
enum ELanePhase : int { kOscPhase, kLfo1Phase, kLfo2Phase, kLanePhaseCount };

// Working copy of the sounding voices of a tick. Lane j of every row belongs to voice Voice[j];
// lanes from Count up to the end of the last group repeat the last voice with Volume 0, so
// they add only zeros and take the same branches as the voice they copy.
struct TVoiceLanes {
    alignas(64) double Real[kLaneRealCount][kLaneSlots];
    alignas(64) uint32_t Phase[kLanePhaseCount][kLaneSlots];
    alignas(64) uint32_t Step[kLanePhaseCount][kLaneSlots];   // increments per frame
    int16_t Voice[kLaneSlots];
    int32_t Count = 0;    // sounding voices this tick
    int32_t Lanes = 1;    // lanes per group of the instruction set in use
    int32_t Groups = 0;   // ceil(Count / Lanes)
};

// Doubles per vector of the instruction set chosen at run time (8 AVX-512, 4 AVX2, 2 otherwise).
int32_t FastLaneCount();

// Renders groups [firstGroup, endGroup) of `lanes` for `frames` frames (1..2048) and adds the
// left and right sample sums of frame k into sums[(start + k) & mask]. Advances the lanes'
// running state; the caller copies it back into the voices.
void RenderLaneGroups(TVoiceLanes& lanes, int32_t firstGroup, int32_t endGroup, int32_t frames,
                      int32_t (*sums)[2], uint32_t start, uint32_t mask);

// Writes `frames` interleaved stereo samples to out: the sums ring[(start + k) & mask] times
// gain, each made a sample as TruncToSample makes it.
void RingToSamples(const int32_t (*ring)[2], uint32_t start, uint32_t mask, int32_t frames, double gain, int16_t* out);

// The same, one sample at a time (for the kernels' other instruction sets and the frames at a wrap).
inline void RingToSamplesOneByOne(const int32_t (*ring)[2], uint32_t start, uint32_t mask, int32_t frames,
                                  double gain, int16_t* out) {
    for (int32_t k = 0; k < frames; ++k) {
        const int32_t* slot = ring[(start + static_cast<uint32_t>(k)) & mask];
        out[2 * k] = TruncToSample(slot[0] * gain);
        out[2 * k + 1] = TruncToSample(slot[1] * gain);
    }
}

// The steady chunks' pulse edge in triangle heights t (0..32768, the oscillator being t / 32768)
// for widths 0 <= w <= 1: o > w exactly for t > low[i], and the edge test then holds exactly
// for t < end[i] too. For tests; the Highway kernel only (the WebAssembly kernel compares o).
void FastEdgeHeights(const double* widths, int32_t count, int64_t* low, int64_t* end);

// The steady chunks' pulse test on the oscillator's phase words, for the edge heights low and
// end and the pulse width `width` (a single): per phase, flags bit 0 for t > low and bit 1 for
// low < t < end, and the pulse on the edge Single(Single(o - w) * 50) for the oscillator
// o = t / 32768 (t the triangle's height of the phase's bits 8..23), as a batch of two groups
// computes them. For tests; Highway kernel only.
void FastSteadyEdges(int64_t low, int64_t end, double width, const uint32_t* phases, int32_t count, uint8_t* flags,
                     double* pulses);

// Instruction sets compiled into the kernel that this processor runs, best first, and their
// names; for tests that compare every one of them with the reference.
std::vector<int64_t> FastKernelTargets();
const char* FastKernelTargetName(int64_t target);
// Restricts dispatch to one target (0 restores the normal choice). Tests only.
void ForceFastKernelTarget(int64_t target);
