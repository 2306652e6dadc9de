#include "multi_voice_engine.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "voice_renderer.h"

int32_t TickFramesFor(int32_t tempo, int32_t sampleRate) {
    const double frames = static_cast<double>(sampleRate) / (static_cast<double>(tempo) / 60.0 * 16.0);
    // Outside 1..2048 the scratch block or the ring would overflow: clamp (NaN -> longest).
    if (!(frames < kMaxTickFrames)) return kMaxTickFrames;
    if (!(frames >= 1.0)) return 1;
    return static_cast<int32_t>(frames);
}

void TAnalogMultiVoiceEngine::Render(int16_t* buffer, int32_t frames) { RenderInPieces(buffer, nullptr, frames); }

void TAnalogMultiVoiceEngine::RenderSums(int32_t (*sums)[2], int32_t frames) { RenderInPieces(nullptr, sums, frames); }

void TAnalogMultiVoiceEngine::RenderInPieces(int16_t* buffer, int32_t (*sums)[2], int32_t frames) {
    const int32_t tickFrames = TickFramesFor(Tempo, SampleRate);
    // The ring must hold a call's frames plus the part of its last tick that runs past the
    // end; longer calls are served in pieces that keep that bound. Splitting changes nothing:
    // tick boundaries fall on the same frames however the stream is cut.
    const int32_t maxPiece = kMixRingFrames + 1 - tickFrames;
    while (frames > 0) {
        const int32_t piece = std::min(frames, maxPiece);
        RenderPiece(buffer, sums, piece, tickFrames);
        if (buffer) buffer += 2 * static_cast<ptrdiff_t>(piece);
        if (sums) sums += piece;
        frames -= piece;
    }
}

void TAnalogMultiVoiceEngine::RenderPiece(int16_t* buffer, int32_t (*sums)[2], int32_t frames, int32_t tickFrames) {
    while (RenderPos < PlayPos + frames) {
        for (int32_t k = 0; k < tickFrames; ++k) {
            int32_t* slot = MixRing[(RenderPos + k) & (kMixRingFrames - 1)];
            slot[0] = slot[1] = 0;
        }
        OnTick();
        MixVoices(tickFrames);
        RenderPos += tickFrames;
    }

    const auto first = static_cast<uint32_t>(PlayPos & (kMixRingFrames - 1));
    if (buffer) {
        // Out of the ring, scaled by the master gain. A 24-bit sum times a single gain is exact
        // in double; truncation keeps the low 16 bits.
        RingToSamples(MixRing, first, kMixRingFrames - 1, frames, MasterGain, buffer);
    } else {
        const int32_t before = std::min<int32_t>(frames, kMixRingFrames - static_cast<int32_t>(first));
        std::memcpy(sums, MixRing[first], sizeof(MixRing[0]) * static_cast<size_t>(before));
        std::memcpy(sums + before, MixRing[0], sizeof(MixRing[0]) * static_cast<size_t>(frames - before));
    }
    PlayPos += frames;
}

void TAnalogMultiVoiceEngine::MixVoices(int32_t tickFrames) {
    if (!UseReferenceRenderer) {
        FastMixer.Mix(Voices, RendersVoice, kVoiceCount, MixRing, static_cast<uint32_t>(RenderPos),
                      kMixRingFrames - 1, tickFrames);
        return;
    }
    int16_t scratch[kMaxTickFrames * 2];
    for (int32_t v = 0; v < kVoiceCount; ++v) {
        if (!RendersVoice[v]) continue;
        RenderVoice(scratch, tickFrames, Voices[v]);
        for (int32_t k = 0; k < tickFrames; ++k) {
            int32_t* slot = MixRing[(RenderPos + k) & (kMixRingFrames - 1)];
            slot[0] += scratch[2 * k];
            slot[1] += scratch[2 * k + 1];
        }
    }
}

void TAnalogMultiVoiceEngine::CopyVoice(int32_t dest, int32_t src) {
    if (dest < 0 || dest >= kVoiceCount || src < 0 || src >= kVoiceCount) return;
    CopyPatchAndGates(Voices[dest], Voices[src]);
}
