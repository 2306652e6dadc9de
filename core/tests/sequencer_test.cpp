/*
 * Drives the sequencer tick by tick against a real voice engine and reads the voices' gates and
 * OscStep. The row of a cell in Steps is its voice, Position picks the column, and Tick plays that
 * column before it moves on.
 */
#include <gtest/gtest.h>

#include <memory>

#include "step_sequencer.h"

namespace {
struct TSequencerFixture : ::testing::Test {
    std::unique_ptr<TAnalogMultiVoiceEngine> engine = std::make_unique<TAnalogMultiVoiceEngine>();
    std::unique_ptr<TEasySequencer> seq = std::make_unique<TEasySequencer>();
    void SetUp() override { seq->Engine = engine.get(); }
};
}  // namespace

TEST_F(TSequencerFixture, CellsStartReleaseOrDoNothing) {
    // 2 and 123456 start a note with that OscStep, 1 releases, and 0 or a negative value leaves
    // the voice as it was.
    seq->Steps[0][0] = 2;
    seq->Steps[1][0] = 1;
    seq->Steps[2][0] = 0;
    seq->Steps[3][0] = -5;
    seq->Steps[255][0] = 123456;
    seq->Tick();
    EXPECT_TRUE(engine->Voices[0].NoteOn);
    EXPECT_EQ(engine->Voices[0].OscStep, 2);
    EXPECT_TRUE(engine->Voices[1].NoteOff);
    EXPECT_FALSE(engine->Voices[1].NoteOn);
    for (int t : {2, 3}) {
        EXPECT_FALSE(engine->Voices[t].NoteOn || engine->Voices[t].NoteOff) << t;
        EXPECT_EQ(engine->Voices[t].OscStep, 0);
    }
    EXPECT_EQ(engine->Voices[255].OscStep, 123456);
    EXPECT_TRUE(engine->Voices[0].Silent);   // Tick never touches Silent
    EXPECT_EQ(seq->Position, 1);
}

TEST_F(TSequencerFixture, PositionWrapsAfterTheLastStep) {
    seq->Steps[4][16383] = 77;
    // These ticks play columns 0 to 16382, so the cell in 16383 sounds only on the next tick,
    // which also wraps Position.
    for (int i = 0; i < 16383; ++i) seq->Tick();
    EXPECT_EQ(seq->Position, 16383);
    EXPECT_FALSE(engine->Voices[4].NoteOn);
    seq->Tick();
    EXPECT_EQ(seq->Position, 0);
    EXPECT_EQ(engine->Voices[4].OscStep, 77);
}

TEST_F(TSequencerFixture, ClearEmptiesSilencesAndRewindsButKeepsPendingGates) {
    seq->Steps[9][100] = 5000;
    seq->Position = 1234;
    engine->Voices[9].Silent = false;
    engine->Voices[9].NoteOff = true;
    seq->Clear();
    EXPECT_EQ(seq->Steps[9][100], 0);
    EXPECT_EQ(seq->Position, 0);
    EXPECT_TRUE(engine->Voices[9].Silent);
    EXPECT_TRUE(engine->Voices[9].NoteOff);
}

TEST(Sequencer, WithoutAnEngineOnlyAdvances) {
    // No Engine is set here, so both calls below must get through without a voice to write to.
    auto seq = std::make_unique<TEasySequencer>();
    seq->Steps[0][0] = 5;
    seq->Tick();
    seq->Clear();
    EXPECT_EQ(seq->Position, 0);
}
