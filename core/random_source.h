// The pseudo-random source: a 32-bit linear congruential generator. There is no process-wide
// one: whoever composes owns a generator (each composer holds its own), so a composition on one
// thread or in one render never moves the state another composition draws from.
#pragma once

#include <cstdint>

struct TRandomSource {
    // The generator's whole state. 0 when made (a synth's pans are drawn from there); the seed
    // prompt assigns the typed number's bit pattern to it.
    uint32_t GeneratorSeed = 0;

    // Advances the state once and returns floor(n * state / 2^32), a whole number in [0, n).
    uint32_t RandomInt(uint32_t n) {
        const uint64_t product = static_cast<uint64_t>(n) * NextState();
        return static_cast<uint32_t>(product >> 32);
    }

    // Advances the state once and returns state * 2^-32, exactly, in [0, 1).
    double RandomFloat() { return static_cast<double>(NextState()) * 0x1p-32; }

private:
    uint32_t NextState() {
        GeneratorSeed = GeneratorSeed * 134775813u + 1u;   // modulo 2^32
        return GeneratorSeed;
    }
};
