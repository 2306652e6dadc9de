/*
 * Draws pseudo-random numbers from one global state, so the order of calls decides every result.
 */
#include "random_source.h"

uint32_t GeneratorSeed = 0;

namespace {
inline uint32_t NextState() {
    GeneratorSeed = GeneratorSeed * 134775813u + 1u;   // modulo 2^32
    return GeneratorSeed;
}
}  // namespace

uint32_t RandomInt(uint32_t n) {
    // With n 6 and state 2^31 the high half is 3.
    const uint64_t product = static_cast<uint64_t>(n) * NextState();
    return static_cast<uint32_t>(product >> 32);
}

double RandomFloat() {
    return static_cast<double>(NextState()) * 0x1p-32;
}
