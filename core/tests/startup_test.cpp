/*
 * Checks the state a synth has before any piece is composed, then how pieces are composed into it.
 * The first test reads the tempo, the gain and the voice tables straight after creation. The
 * second starts two synths from one seed, compares their sound and step grids, then restarts one
 * of them and looks at what the old piece left behind.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "startup.h"

TEST(StartUp, VoicesCarryThePatchAndTheirPans) {
    auto synth = CreateSynth();
    const TAnalogMultiVoiceEngine& e = synth->Engine;
    EXPECT_EQ(e.Tempo, 90);
    EXPECT_EQ(e.MasterGain, 0.1f);
    EXPECT_EQ(synth->Sequencer.Engine, &synth->Engine);

    TAnalogVoice preset;
    LoadStartupPatch(preset);
    EXPECT_EQ(e.Voices[0].Pan, 0.5f);
    EXPECT_EQ(e.Voices[0].OscStep, 20000);
    EXPECT_EQ(e.Voices[0].Smoothing, 0.08f);
    EXPECT_EQ(e.Voices[0].CutSustain, 0.38f);
    // Pans from the program-start state: the first two draws are 2^-32 and 134775814 * 2^-32.
    EXPECT_EQ(e.Voices[1].Pan, static_cast<float>(0x1p-32));
    EXPECT_EQ(e.Voices[2].Pan, static_cast<float>(134775814.0 * 0x1p-32));
    for (int v = 1; v < 128; ++v) {
        EXPECT_EQ(e.Voices[v].Volume, preset.Volume);
        EXPECT_EQ(e.Voices[v].AmpRelease, preset.AmpRelease);
        EXPECT_GE(e.Voices[v].Pan, 0.0f);
        EXPECT_LE(e.Voices[v].Pan, 1.0f);
    }
    // These hold for patched and unpatched voices alike: no voice sounds until a note starts it.
    for (int v = 0; v < 256; ++v) {
        EXPECT_TRUE(e.Voices[v].Silent);
        EXPECT_EQ(e.Voices[v].OscPhase, 0u);
        EXPECT_EQ(e.Voices[v].AmpLevel, 0.0f);
    }
    for (int v = 128; v < 256; ++v) {
        EXPECT_EQ(e.Voices[v].Volume, 0.0f);
        EXPECT_EQ(e.Voices[v].OscStep, 0);
        EXPECT_EQ(e.Voices[v].AmpAttack, 0.0f);
    }
    // Voices 1 to 127 take one draw each for their pan; voice 0 is fixed at 0.5 and takes none. A
    // draw added, dropped or reordered changes the pans and this final state.
    EXPECT_EQ(synth->Composer.Generator.GeneratorSeed, [] {   // 127 draws from state 0
        uint32_t s = 0;
        for (int i = 0; i < 127; ++i) s = s * 134775813u + 1u;
        return s;
    }());
}

TEST(StartUp, SameSeedSamePieceAndRestartComposesAnother) {
    auto a = StartSynth(42, TComposerSettings{});
    auto b = StartSynth(42, TComposerSettings{});
    std::vector<int16_t> ba(2 * 50000), bb(2 * 50000);
    a->Engine.Render(ba.data(), 4000);
    b->Engine.Render(bb.data(), 4000);
    EXPECT_EQ(ba, bb);
    EXPECT_EQ(std::memcmp(a->Sequencer.Steps, b->Sequencer.Steps, sizeof a->Sequencer.Steps), 0);

    // Read before the restart, which overwrites the grid.
    const int32_t firstCell = a->Sequencer.Steps[0][0];
    RestartPiece(*a, TComposerSettings{});
    EXPECT_EQ(a->Composer.TrackCursor, 84);
    EXPECT_EQ(a->Sequencer.Position, 0);
    EXPECT_NE(a->Sequencer.Steps[0][0], firstCell);
    for (const TAnalogVoice& v : a->Engine.Voices) EXPECT_TRUE(v.Silent);
    // Only the new piece is in the grid.
    int nonZero = 0;
    // A cell surviving from the first piece where the second has none would raise this count.
    for (const auto& track : a->Sequencer.Steps) {
        for (int32_t cell : track) nonZero += cell != 0;
    }
    EXPECT_EQ(nonZero, 8064);
}
