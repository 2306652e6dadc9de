// Serial work that offline render threads do beside rendering the voices, a piece at a time,
// when it is the longest work left (TVoiceParts): the encoding of the frames already rendered.
#pragma once

#include <cstdint>

struct TBesideWork {
    // Does the next piece of the work; returns the frames it covered (0: nothing is pending).
    // Never called for two pieces at once.
    int64_t (*Piece)(void* context) = nullptr;
    // Frames pending; called between pieces.
    int64_t (*Pending)(void* context) = nullptr;
    void* Context = nullptr;
};
