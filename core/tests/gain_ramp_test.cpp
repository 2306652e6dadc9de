// The gain ramps of the sleep timer and the pause: exact values by frame number, the same
// result however the stream is cut into blocks, and the silent side silent.
#include <gtest/gtest.h>

#include <vector>

#include "gain_ramp.h"

namespace {

std::vector<int16_t> Ramped(std::vector<int16_t> samples, int64_t first, const TGainRamp& ramp, int64_t block) {
    const int64_t frames = static_cast<int64_t>(samples.size() / 2);
    for (int64_t at = 0; at < frames; at += block)
        ApplyGainRamp(samples.data() + 2 * at, std::min(block, frames - at), first + at, ramp);
    return samples;
}

}  // namespace

TEST(GainRamp, GainIsLinearByFrameAndClamped) {
    struct Case { TGainRamp Ramp; int64_t Frame; double Gain; };
    const Case cases[] = {
        {{100, 0}, -5, 1.0}, {{100, 0}, 0, 1.0}, {{100, 0}, 25, 0.75}, {{100, 0}, 99, 0.01},
        {{100, 0}, 100, 0.0}, {{100, 0}, 1'000'000, 0.0},                  // fade-out
        {{10, 14}, 9, 0.0}, {{10, 14}, 10, 0.0}, {{10, 14}, 12, 0.5}, {{10, 14}, 14, 1.0},   // fade-in
        {{7, 7}, 7, 1.0},                                                    // no ramp
        {SleepFade(int64_t{5} << 32), (int64_t{5} << 32) - kSleepFadeFrames / 2, 0.5},   // far past 2^32
    };
    for (const Case& c : cases)
        EXPECT_EQ(RampGain(c.Ramp, c.Frame), c.Gain) << c.Ramp.Zero << ".." << c.Ramp.Full << " @" << c.Frame;
}

TEST(GainRamp, SamplesAreTruncatedProductsAndTheSilentSideIsZero) {
    const std::vector<int16_t> loud = {1000, -1000, -3, 3, 32767, -32768, 7, -7, 1, -1, 100, 200};
    // Fade-out over frames 1..5, starting at stream frame 0: gains 1, 1, .75, .5, .25, 0.
    EXPECT_EQ(Ramped(loud, 0, {5, 1}, 6),
              (std::vector<int16_t>{1000, -1000, -3, 3, 24575, -24576, 3, -3, 0, 0, 0, 0}));
    // Fade-in over stream frames 10..12, starting at frame 8: gains 0, 0, 0 (frame 10), .5, 1, 1.
    EXPECT_EQ(Ramped(loud, 8, {10, 12}, 6),
              (std::vector<int16_t>{0, 0, 0, 0, 0, 0, 3, -3, 1, -1, 100, 200}));
}

TEST(GainRamp, AFadeSpanHoldsOnlyOverItsFrames) {
    const std::vector<int16_t> loud(2 * 12, 1000);
    std::vector<int16_t> samples = loud;
    // Fade-out from frame 0 to 10, held over frames 4..7 of a stream cut at frame 6.
    const TFadeSpan span{{10, 0}, 4, 8};
    ApplyFadeSpan(samples.data(), 6, 0, span);
    ApplyFadeSpan(samples.data() + 12, 6, 6, span);
    std::vector<int16_t> expected = loud;
    for (int64_t f = 4; f < 8; ++f) expected[2 * f] = expected[2 * f + 1] = static_cast<int16_t>(1000 * (10 - f) / 10);
    EXPECT_EQ(samples, expected);
    // A timer set after its fade began fades from there; one set before, from the fade's start.
    EXPECT_EQ(SleepFadeSpan(5 * 44100, 20 * 44100).From, 5 * 44100);
    EXPECT_EQ(SleepFadeSpan(0, 100 * 44100).From, 70 * 44100);
    EXPECT_EQ(SleepFadeSpan(0, 100 * 44100).Until, 100 * 44100);
}

TEST(GainRamp, AnyBlockingGivesTheSameStream) {
    std::vector<int16_t> music(2 * 5000);
    for (size_t i = 0; i < music.size(); ++i) music[i] = static_cast<int16_t>((i * 7919) % 65536 - 32768);
    for (const TGainRamp ramp : {TGainRamp{4000, 1000}, TGainRamp{1200, 1456}, SleepFade(3000)}) {
        const auto whole = Ramped(music, 500, ramp, 5000);
        for (int64_t block : {1, 256, 1024, 1777}) EXPECT_EQ(Ramped(music, 500, ramp, block), whole) << block;
    }
}
