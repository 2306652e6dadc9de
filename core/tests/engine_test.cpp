/*
 * Drives the engine through Render and checks its timing, output arithmetic and voice copying.
 * Render mixes a whole tick whenever the frames asked for pass RenderPos, firing OnTick for it,
 * while PlayPos counts the frames handed out; the timing tests rest on the gap between the two.
 * Other tests compare whole streams rendered from equal start states.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "multi_voice_engine.h"
#include "startup.h"
#include "voice_renderer.h"

namespace {

struct TTickCounter {
    int Count = 0;
    void Tick() { ++Count; }
};

// Renders `total` frames from a synth in calls of `block` frames, recording the frame at which
// every tick fired.
std::vector<int16_t> RenderInBlocks(TFlumbarraSynth& synth, int64_t total, int32_t block) {
    std::vector<int16_t> out(2 * static_cast<size_t>(total));
    for (int64_t done = 0; done < total;) {
        const int32_t n = static_cast<int32_t>(std::min<int64_t>(block, total - done));
        synth.Engine.Render(out.data() + 2 * done, n);
        done += n;
    }
    return out;
}

}  // namespace

TEST(Engine, TickFrames) {
    // The length is rate x 60 / (16 x tempo) with the fraction dropped: 44100 x 60 / 1920 =
    // 1378.125 gives 1378.
    EXPECT_EQ(TickFramesFor(120, 44100), 1378);
    EXPECT_EQ(TickFramesFor(90, 44100), 1837);
    EXPECT_EQ(TickFramesFor(81, 44100), 2041);
    EXPECT_EQ(TickFramesFor(44100 * 60 / 16, 44100), 1);
    // Outside the scratch block's range: clamped, never beyond it.
    EXPECT_EQ(TickFramesFor(80, 44100), 2048);
    // Tempo 0 gets the longest tick, while a negative tempo ends at the lower limit.
    EXPECT_EQ(TickFramesFor(0, 44100), 2048);
    EXPECT_EQ(TickFramesFor(-90, 44100), 1);
    EXPECT_EQ(TickFramesFor(1000000, 44100), 1);
}

TEST(Engine, FreshEngineRendersSilenceAndMixesWholeTicks) {
    auto engine = std::make_unique<TAnalogMultiVoiceEngine>();
    TTickCounter ticks;
    engine->OnTick = TEvent::Bind<&TTickCounter::Tick>(&ticks);
    // Filled with 1 so that a frame Render left unwritten would show.
    std::vector<int16_t> buffer(2048, 1);
    engine->Render(buffer.data(), 1024);
    EXPECT_EQ(ticks.Count, 1);
    EXPECT_EQ(engine->PlayPos, 1024);
    // The tick is mixed whole, so 1378 - 1024 = 354 frames stay ready for the next call.
    EXPECT_EQ(engine->RenderPos, 1378);
    for (int16_t s : buffer) ASSERT_EQ(s, 0);

    engine->Render(buffer.data(), 0);   // nothing written, mixed or fired
    EXPECT_EQ(ticks.Count, 1);
    EXPECT_EQ(engine->PlayPos, 1024);
    engine->Render(buffer.data(), -5);
    EXPECT_EQ(engine->PlayPos, 1024);
}

TEST(Engine, TicksFallInTheirCallsAtTempo90) {
    auto engine = std::make_unique<TAnalogMultiVoiceEngine>();
    engine->Tempo = 90;
    TTickCounter ticks;
    engine->OnTick = TEvent::Bind<&TTickCounter::Tick>(&ticks);
    std::vector<int16_t> buffer(2048);
    // Call n ends at frame 1024n and fires when that passes the frames already mixed. Call 3 ends
    // at 3072, short of 2 x 1837 = 3674, so nothing fires; calls 8 and 9 end at 8192 and 9216,
    // past 7348 and 9185, so both fire.
    const bool fires[] = {true, true, false, true, false, true, false, true, true, false, true, false};
    for (int call = 0; call < 12; ++call) {
        const int before = ticks.Count;
        engine->Render(buffer.data(), 1024);
        EXPECT_EQ(ticks.Count - before, fires[call] ? 1 : 0) << "call " << call + 1;
        if (call == 8) {
            EXPECT_EQ(engine->PlayPos, 9 * 1024);
            EXPECT_EQ(engine->RenderPos, 6 * 1837);
        }
    }
}

TEST(Engine, MasterGainOutputWraps) {
    // At gain 1, 40000 wraps to -25536. As a double, 0.1f is slightly above 0.1, so a sum of 10
    // still gives 1, and -15 gives -1 because the fraction is cut towards zero.
    const struct {
        float gain;
        int32_t sum;
        int16_t sample;
    } cases[] = {{1.0f, 40000, 40000 - 65536}, {1.0f, -40000, 65536 - 40000}, {1.0f, 32768, -32768},
                 {0.1f, 10, 1}, {0.1f, 15, 1}, {0.1f, -15, -1}, {0.1f, 9, 0}};
    for (const auto& c : cases) {
        auto engine = std::make_unique<TAnalogMultiVoiceEngine>();
        engine->MasterGain = c.gain;
        int16_t buffer[2];
        engine->Render(buffer, 1);   // mixes tick 0 (silence) and plays frame 0
        // Tick 0 already covers frame 1, so the next call plays this slot without mixing over it.
        engine->MixRing[1][0] = c.sum;
        engine->MixRing[1][1] = -c.sum;
        engine->Render(buffer, 1);
        EXPECT_EQ(buffer[0], c.sample) << c.gain << " x " << c.sum;
        EXPECT_EQ(buffer[1], TruncToSample(-c.sum * static_cast<double>(c.gain)));
    }
}

// The same start state gives the same samples however the stream is cut into calls, including
// calls longer than the ring holds (served in pieces) and calls of a single frame.
TEST(Engine, BlockSizeDoesNotChangeTheSamples) {
    const int64_t total = 40000;
    auto reference = StartSynth(11, TComposerSettings{});
    const auto expected = RenderInBlocks(*reference, total, kFillFrames);
    for (int32_t block : {1, 7, 1837, 2260, 9000}) {
        // Rendering moves the synth's state on, so each block size needs a fresh one from the same
        // seed.
        auto synth = StartSynth(11, TComposerSettings{});
        EXPECT_EQ(RenderInBlocks(*synth, total, block), expected) << "block " << block;
    }
}

// The counters keep ordering frames past 2^31 and 2^32 frames of output.
TEST(Engine, CountersRunPastThe32BitWraps) {
    const int64_t total = 30000;
    auto reference = StartSynth(3, TComposerSettings{});
    const auto expected = RenderInBlocks(*reference, total, kFillFrames);
    for (int64_t start : {(int64_t{1} << 31) - 10000, (int64_t{1} << 32) - 12345}) {
        auto synth = StartSynth(3, TComposerSettings{});
        // The counters move together because their difference is the number of frames mixed ahead,
        // which is 0 at a fresh start.
        synth->Engine.PlayPos = synth->Engine.RenderPos = start;
        EXPECT_EQ(RenderInBlocks(*synth, total, kFillFrames), expected) << start;
        EXPECT_EQ(synth->Engine.PlayPos, start + total);
    }
}

TEST(Engine, TempoChangeAppliesFromTheNextTick) {
    auto engine = std::make_unique<TAnalogMultiVoiceEngine>();
    TTickCounter ticks;
    engine->OnTick = TEvent::Bind<&TTickCounter::Tick>(&ticks);
    std::vector<int16_t> buffer(2 * 4000);
    engine->Render(buffer.data(), 100);   // tick 0: 1378 frames at tempo 120
    // Frames 0 to 1377 are already mixed at the old tempo. The new one counts when the next tick
    // is mixed, which the third call brings about by reaching past frame 1378.
    engine->Tempo = 90;
    engine->Render(buffer.data(), 1200);  // still inside tick 0
    EXPECT_EQ(ticks.Count, 1);
    engine->Render(buffer.data(), 100);   // tick 1 at 1837 frames
    EXPECT_EQ(engine->RenderPos, 1378 + 1837);
}

TEST(Engine, CopyVoiceCopiesPatchAndGatesOnly) {
    auto engine = std::make_unique<TAnalogMultiVoiceEngine>();
    TAnalogVoice& src = engine->Voices[3];
    LoadStartupPatch(src);
    src.NoteOn = true;
    src.OscPhase = 99;
    TAnalogVoice& dest = engine->Voices[7];
    dest.OscPhase = 5;
    // Set apart from the source, which is still silent, so that a copy overwriting Silent would be
    // caught.
    dest.Silent = false;
    engine->CopyVoice(7, 3);
    EXPECT_EQ(dest.Volume, 0.1f);
    EXPECT_EQ(dest.AmpRelease, 0.2f);
    EXPECT_TRUE(dest.NoteOn);
    EXPECT_EQ(dest.OscPhase, 5u);
    EXPECT_FALSE(dest.Silent);

    engine->CopyVoice(7, 7);
    engine->CopyVoice(-1, 3);    // outside 0..255: ignored
    engine->CopyVoice(7, 256);
    EXPECT_EQ(dest.Volume, 0.1f);
    EXPECT_EQ(dest.OscPhase, 5u);
    EXPECT_TRUE(dest.NoteOn);
}
