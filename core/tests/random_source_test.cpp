/*
 * Pins the exact sequence of a 32-bit generator. A draw first steps GeneratorSeed and then scales
 * the new state, so the tests set the state by hand, draw, and compare both the value returned and
 * the state left behind.
 */
#include <gtest/gtest.h>

#include "random_source.h"

TEST(RandomSource, StatesAndDrawsFromZero) {
    TRandomSource g;   // state 0 when made
    const uint32_t states[] = {1u, 134775814u, 3698175007u, 870078620u, 1172187917u, 2884733762u};
    for (uint32_t expected : states) {
        g.RandomFloat();
        EXPECT_EQ(g.GeneratorSeed, expected);
    }

    // A draw is the whole part of state * bound / 2^32: the third state, 3698175007, is 0.861 of
    // 2^32 and gives 4 for bound 5 and 9 for bound 11.
    const uint32_t draws5[] = {0, 0, 4, 1, 1, 3};
    const uint32_t draws11[] = {0, 0, 9, 2, 3, 7};
    g.GeneratorSeed = 0;
    for (uint32_t expected : draws5) EXPECT_EQ(g.RandomInt(5), expected);
    g.GeneratorSeed = 0;
    for (uint32_t expected : draws11) EXPECT_EQ(g.RandomInt(11), expected);

    g.GeneratorSeed = 0;
    EXPECT_EQ(g.RandomFloat(), 0x1p-32);
    EXPECT_EQ(g.RandomFloat(), 134775814.0 * 0x1p-32);
}

TEST(RandomSource, BoundOfOneAndMixedDrawsWalkTheSameStates) {
    TRandomSource g;
    g.GeneratorSeed = static_cast<uint32_t>(-1);
    EXPECT_EQ(g.GeneratorSeed, 4294967295u);
    g.GeneratorSeed = 0;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(g.RandomInt(1), 0u);
    const uint32_t afterInts = g.GeneratorSeed;
    g.GeneratorSeed = 0;
    g.RandomFloat();
    g.RandomInt(7);
    g.RandomFloat();
    g.RandomInt(3);
    EXPECT_EQ(g.GeneratorSeed, afterInts);
    // The state before the largest one: its draws stay just below the bound and just below 1.
    g.GeneratorSeed = 1298181734u;
    EXPECT_EQ(g.RandomInt(11), 10u);
    EXPECT_EQ(g.GeneratorSeed, 0xFFFFFFFFu);
    g.GeneratorSeed = 1298181734u;
    // The value is (2^32 - 1) / 2^32, which single precision would round up to 1.0.
    EXPECT_LT(g.RandomFloat(), 1.0);
}
