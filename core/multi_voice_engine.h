// The 256-voice engine: mixes the voices tick by tick into a ring of 32-bit sums and hands
// out interleaved 16-bit stereo frames on demand.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "analog_voice.h"
#include "event.h"
#include "fast_voice_mixer.h"
#include "sample_rate.h"

constexpr int kVoiceCount = 256;
constexpr int kMixRingFrames = 4096;      // ring slots; slot of position n is n & 4095
constexpr int kMaxTickFrames = 2048;      // capacity of the scratch block
constexpr int kStepsPerBeat = 16;

// Frames per tick for a tempo (beats per minute, 16 ticks a beat) at a sample rate, formed in
// double in the order SampleRate / (Tempo / 60 * 16) and truncated. Tempos whose tick would
// fall outside 1..2048 frames (including 0, negative and non-finite) are clamped to that range.
int32_t TickFramesFor(int32_t tempo, int32_t sampleRate);

class TAnalogMultiVoiceEngine {
public:
    // Frames handed out / mixed since construction. 64-bit, so ordering them stays right for
    // any run length (a 32-bit counter would pass 2^31 after 13.5 hours).
    int64_t PlayPos = 0;
    int64_t RenderPos = 0;
    int32_t MixRing[kMixRingFrames][2] = {};   // left, right sums
    float MasterGain = 1.0f;
    int32_t Tempo = 120;                       // beats per minute
    int32_t SampleRate = kAppSampleRate;       // frames per second
    TAnalogVoice Voices[kVoiceCount];
    TEvent OnTick;                             // fired at the start of every tick

    // Which renderer mixes the ticks. Both give the same samples bit for bit; the reference
    // (RenderVoice, voice by voice) is kept for tests and benchmarks.
    bool UseReferenceRenderer = false;
    TFastVoiceMixer FastMixer;                 // working copy of the sounding voices
    // Offline only: the voices this engine renders; the others are left as they are (their gate
    // requests wait). Engines that play the same music, each rendering its own part of the
    // voices, give sums that add up to one engine's, bit for bit (RenderSums): a voice's state
    // is its own, and moves with it from one engine to another as a copy of the voice.
    bool RendersVoice[kVoiceCount];

    TAnalogMultiVoiceEngine() { std::fill(std::begin(RendersVoice), std::end(RendersVoice), true); }

    // Writes 2 * frames samples to `buffer`, mixing whole ticks as needed. Negative frames
    // write nothing; a call longer than the ring holds is served in several pieces.
    void Render(int16_t* buffer, int32_t frames);

    // The same frames as Render, as the ring's left and right sums before the master gain (a
    // sample is TruncToSample(sum * MasterGain)): for parts of the voices rendered apart and added.
    void RenderSums(int32_t (*sums)[2], int32_t frames);

    // Copies the patch and gate flags of voice src to voice dest; out-of-range indices do nothing.
    void CopyVoice(int32_t dest, int32_t src);

    // Renders every voice for one tick of `tickFrames` frames and adds it into the ring at
    // RenderPos: the fast mixer by default, RenderVoice with UseReferenceRenderer.
    void MixVoices(int32_t tickFrames);

private:
    // Hands out `frames` frames (at most the ring's capacity less one tick) as samples into
    // buffer or, with buffer null, as sums.
    void RenderPiece(int16_t* buffer, int32_t (*sums)[2], int32_t frames, int32_t tickFrames);
    void RenderInPieces(int16_t* buffer, int32_t (*sums)[2], int32_t frames);
};
