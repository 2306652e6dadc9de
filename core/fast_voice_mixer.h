// The engine's fast path for mixing a tick: only the sounding voices are rendered, side by side
// in SIMD lanes, optionally by several threads, and the result is bit for bit that of RenderVoice.
#pragma once

#include <cstdint>

#include "analog_voice.h"
#include "fast_voice_lanes.h"
#include "voice_renderer.h"

class TRenderPool;

// Owned inline by the engine, so mixing allocates nothing. Holds the working copy of a tick's
// sounding voices and, per voice, the block values last formed from its patch.
class TFastVoiceMixer {
public:
    // Takes up the gate flags of all `count` voices (BeginVoiceBlock, in voice order), renders
    // those that sound for `frames` frames (1..2048) and adds them into ring[(start + k) & 4095]
    // for k = 0..frames-1. With a pool, the groups of lanes are shared among its threads.
    void Mix(TAnalogVoice* voices, int count, int32_t (*ring)[2], uint32_t start, int32_t frames,
             TRenderPool* pool);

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
    static void RenderItem(void* self, int part, int32_t item, bool first);
    static void FinishPart(void* self, int part);

    TVoiceLanes Lanes;
    TCachedBlockValues Cache[256];
    // The job of the current tick, read by the pool's threads.
    int32_t JobFrames = 0;
    int32_t ItemStart[kLaneSlots + 1];   // item i renders groups ItemStart[i] .. ItemStart[i + 1] - 1
    int32_t (*JobRing)[2] = nullptr;
    uint32_t JobStart = 0;
    TRenderPool* JobPool = nullptr;
};
