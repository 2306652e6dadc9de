// The pulse's edge test of the fast renderers: whether Single(t) >= 0.02 (compared in double),
// decided on the unrounded difference t itself, so that only frames on the edge round it.
#pragma once

#include <cstdint>

#include "bit_pattern.h"

// The floats lo < 0.02 < hi around 0.02: t rounds to hi exactly when t is above their midpoint,
// or on it when hi is even.
struct TEdgeThreshold {
    double Midpoint;
    bool TieReaches;
};
constexpr TEdgeThreshold MakeEdgeThreshold() {
    const float nearest = static_cast<float>(0.02);
    const uint32_t bits = BitPattern<uint32_t>(nearest);
    const uint32_t below = static_cast<double>(nearest) < 0.02 ? bits : bits - 1;   // positive: order of bits
    const double lo = BitPattern<float>(below), hi = BitPattern<float>(below + 1);
    return {(lo + hi) / 2, ((below + 1) & 1u) == 0};
}
constexpr TEdgeThreshold kEdge = MakeEdgeThreshold();
