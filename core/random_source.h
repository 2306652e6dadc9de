// The process-wide pseudo-random source: a 32-bit linear congruential generator.
#pragma once

#include <cstdint>

// The generator's whole state. 0 at program start; the seed prompt assigns the typed number's
// bit pattern to it. Drawn only on one thread (start-up and composition).
extern uint32_t GeneratorSeed;

// Advances the state once and returns floor(n * state / 2^32), a whole number in [0, n).
uint32_t RandomInt(uint32_t n);

// Advances the state once and returns state * 2^-32, exactly, in [0, 1).
double RandomFloat();
