// The engine's fast path for mixing a tick: only the sounding voices are rendered, side by side
// in SIMD lanes, and the result is bit for bit that of RenderVoice.
#pragma once

#include <cstdint>

#include "analog_voice.h"
#include "fast_voice_lanes.h"
#include "voice_renderer.h"

// Owned inline by the engine, so mixing allocates nothing. Holds the working copy of a tick's
// sounding voices and, per voice, the block values last formed from its patch.
class TFastVoiceMixer {
public:
    // Takes up the gate flags of the `count` voices with `renders` set (BeginVoiceBlock, in
    // voice order), renders those that sound for `frames` frames (1..2048) and adds them into
    // ring[(start + k) & mask] for k = 0..frames-1.
    void Mix(TAnalogVoice* voices, const bool* renders, int count, int32_t (*ring)[2], uint32_t start,
             uint32_t mask, int32_t frames);

    // The lanes of the last tick mixed (for tests and benchmarks).
    const TVoiceLanes& LastLanes() const { return Lanes; }

private:
    // Block values of one voice for the patch fields they were formed from. VoiceBlockValues
    // costs ten exp/log pairs, and the patch rarely changes between ticks.
    struct TCachedBlockValues {
        uint32_t Key[11];   // bit patterns of the nine rates, Resonance and Drive
        TVoiceBlockValues Values;
        bool Valid = false;
    };

    void Gather(const TAnalogVoice* voices);
    void Scatter(TAnalogVoice* voices) const;
    const TVoiceBlockValues& BlockValues(int index, const TAnalogVoice& voice);

    TVoiceLanes Lanes;
    TCachedBlockValues Cache[256];
};
