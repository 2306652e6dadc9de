#include <gtest/gtest.h>

#include "random_source.h"

TEST(RandomSource, StatesAndDrawsFromZero) {
    GeneratorSeed = 0;
    const uint32_t states[] = {1u, 134775814u, 3698175007u, 870078620u, 1172187917u, 2884733762u};
    for (uint32_t expected : states) {
        RandomFloat();
        EXPECT_EQ(GeneratorSeed, expected);
    }

    const uint32_t draws5[] = {0, 0, 4, 1, 1, 3};
    const uint32_t draws11[] = {0, 0, 9, 2, 3, 7};
    GeneratorSeed = 0;
    for (uint32_t expected : draws5) EXPECT_EQ(RandomInt(5), expected);
    GeneratorSeed = 0;
    for (uint32_t expected : draws11) EXPECT_EQ(RandomInt(11), expected);

    GeneratorSeed = 0;
    EXPECT_EQ(RandomFloat(), 0x1p-32);
    EXPECT_EQ(RandomFloat(), 134775814.0 * 0x1p-32);
}

TEST(RandomSource, BoundOfOneAndMixedDrawsWalkTheSameStates) {
    GeneratorSeed = static_cast<uint32_t>(-1);
    EXPECT_EQ(GeneratorSeed, 4294967295u);
    GeneratorSeed = 0;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(RandomInt(1), 0u);
    const uint32_t afterInts = GeneratorSeed;
    GeneratorSeed = 0;
    RandomFloat();
    RandomInt(7);
    RandomFloat();
    RandomInt(3);
    EXPECT_EQ(GeneratorSeed, afterInts);
    // The state before the largest one: its draws stay just below the bound and just below 1.
    GeneratorSeed = 1298181734u;
    EXPECT_EQ(RandomInt(11), 10u);
    EXPECT_EQ(GeneratorSeed, 0xFFFFFFFFu);
    GeneratorSeed = 1298181734u;
    EXPECT_LT(RandomFloat(), 1.0);
}
