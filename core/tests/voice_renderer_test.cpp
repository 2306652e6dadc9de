/*
 * Drives single voices through the block renderer and checks both the samples and the state left
 * in the voice. Note gates are set as flags on the voice and taken up at the start of the next
 * rendered block; envelopes, phase and filter then carry over from block to block. Many tests
 * therefore depend on the order in which flags are set and blocks rendered.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "voice_renderer.h"

namespace {

TAnalogVoice PatchedVoice(int32_t step = 20000) {
    TAnalogVoice v;
    LoadStartupPatch(v);
    v.OscStep = step;
    return v;
}

// The buffer holds interleaved stereo and is prefilled with 0x5555, so a sample the renderer fails
// to write shows up as nonzero. The voice is passed by reference: successive calls continue the
// same note.
std::vector<int16_t> Render(TAnalogVoice& v, int frames) {
    std::vector<int16_t> block(2 * static_cast<size_t>(std::max(frames, 1)), int16_t{0x5555});
    RenderVoice(block.data(), frames, v);
    return block;
}

}  // namespace

TEST(VoiceRenderer, PresetCoefficients) {
    TAnalogVoice v = PatchedVoice();
    // An envelope rate becomes a per-frame coefficient of 0.0256 times its fourth power: rate 1.0
    // gives 0.0256, and 0.2 gives 0.0016 * 0.0256 = 4.096e-5. Rate 0 gives 0, which freezes the
    // level.
    const TVoiceBlockValues k = VoiceBlockValues(v);
    EXPECT_EQ(k.PwAttack, 0.025600001f);
    EXPECT_EQ(k.AmpAttack, 4.0959996e-5f);
    EXPECT_EQ(k.PwRelease, 0.0f);
    EXPECT_EQ(k.Feedback, 0.79432821f);
    EXPECT_EQ(k.ClipLimit, 3.0f);
    EXPECT_EQ(k.Smoothing, 0.08f);
    EXPECT_EQ(PowerF(0.0f, 4.0f), 0.0f);
    EXPECT_EQ(PowerF(-1.0f, 4.0f), 0.0f);
    EXPECT_EQ(PowerF(std::nanf(""), 4.0f), 0.0f);
}

TEST(VoiceRenderer, SilentVoiceWritesZerosAndKeepsItsState) {
    TAnalogVoice v = PatchedVoice();
    // A nonzero level shows that the Silent flag alone decides the output.
    v.AmpLevel = 0.5f;
    v.NoteOff = true;   // pending on a silent voice: neither applied nor cleared
    const auto block = Render(v, 64);
    for (int16_t s : block) ASSERT_EQ(s, 0);
    EXPECT_TRUE(v.Silent);
    EXPECT_TRUE(v.NoteOff);
    EXPECT_EQ(v.AmpLevel, 0.5f);
}

TEST(VoiceRenderer, ZeroFramesStillTakesUpTheGates) {
    TAnalogVoice v = PatchedVoice();
    v.OscPhase = 1234;
    v.NoteOn = true;
    v.NoteOff = true;
    int16_t guard[2] = {7, 7};
    // With both gates pending, note-on is applied first and note-off second, so the stages end at
    // 2 (release) instead of 0. The voice isn't silent yet, because the level is tested only while
    // frames are rendered.
    RenderVoice(guard, 0, v);
    EXPECT_EQ(guard[0], 7);
    EXPECT_FALSE(v.Silent);
    EXPECT_FALSE(v.NoteOn);
    EXPECT_FALSE(v.NoteOff);
    EXPECT_EQ(v.OscPhase, 0u);
    EXPECT_EQ(v.AmpStage, 2);
    EXPECT_EQ(v.PwStage, 2);
    EXPECT_EQ(v.CutStage, 2);
}

TEST(VoiceRenderer, NoteStartsAtZeroAndSounds) {
    TAnalogVoice v = PatchedVoice();
    v.NoteOn = true;
    const auto block = Render(v, 4096);
    EXPECT_EQ(block[0], 0);
    EXPECT_EQ(block[1], 0);
    int nonZero = 0;
    for (int16_t s : block) nonZero += s != 0;
    EXPECT_GT(nonZero, 4000);
    EXPECT_EQ(v.PwStage, 1);   // rate 1.0 reaches 0.9 in about 89 frames
    EXPECT_EQ(v.AmpStage, 0);  // rate 0.2 needs about 56,200
    // The phase isn't reduced to one cycle of 2^24: 81,920,000 is nearly five cycles.
    EXPECT_EQ(v.OscPhase, 4096u * 20000u);
}

// Any oscillator, envelope or filter state that note-on failed to reset would make the second
// block differ from a fresh voice's.
TEST(VoiceRenderer, NoteOnOnASoundingVoiceRestartsIt) {
    TAnalogVoice fresh = PatchedVoice();
    fresh.NoteOn = true;
    const auto expected = Render(fresh, 512);

    TAnalogVoice v = PatchedVoice();
    v.NoteOn = true;
    Render(v, 3000);
    v.NoteOn = true;
    EXPECT_EQ(Render(v, 512), expected);
}

TEST(VoiceRenderer, NoteOffDuringAttackReleasesFromCurrentLevels) {
    TAnalogVoice v = PatchedVoice();
    v.NoteOn = true;
    // After 50 frames the fast envelopes are at about 0.73, short of the 0.9 that ends the attack,
    // while the amplitude is only about 0.002.
    Render(v, 50);   // pulse-width and cutoff envelopes still in attack
    const float pw = v.PwLevel, cut = v.CutLevel, amp = v.AmpLevel;
    ASSERT_EQ(v.PwStage, 0);
    v.NoteOff = true;
    Render(v, 100);
    EXPECT_EQ(v.PwLevel, pw);    // release rate 0 holds
    EXPECT_EQ(v.CutLevel, cut);
    EXPECT_LT(v.AmpLevel, amp);  // release rate 0.2 falls
    EXPECT_FALSE(v.Silent);      // the level started above 10^-5
}

// The release begins at level 0, already below the 10^-5 threshold, so the voice falls silent
// before anything is heard.
TEST(VoiceRenderer, PendingNoteOffSilencesTheNextNoteInItsFirstFrame) {
    TAnalogVoice v = PatchedVoice();
    v.NoteOff = true;   // set while silent
    Render(v, 10);
    v.NoteOn = true;
    const auto block = Render(v, 100);
    EXPECT_TRUE(v.Silent);
    for (int16_t s : block) ASSERT_EQ(s, 0);
}

TEST(VoiceRenderer, ReleaseFromFullLevelEndsAfterAbout281000Frames) {
    TAnalogVoice v = PatchedVoice();
    v.NoteOn = true;
    // This frame takes up the note-on; otherwise it would reset the level and stage set below.
    Render(v, 1);
    v.AmpLevel = 1.0f;
    v.AmpStage = 1;
    v.NoteOff = true;
    int frames = 0;
    std::vector<int16_t> block(2 * 1000);
    // Falling from 1 to 10^-5 takes ln(100000) / 4.096e-5, about 281,080 frames, which whole
    // blocks count as 282,000. The cap ends the loop if the release never finishes.
    while (!v.Silent && frames < 400000) {
        RenderVoice(block.data(), 1000, v);
        frames += 1000;
    }
    EXPECT_GE(frames, 280000);
    EXPECT_LE(frames, 282000);

    TAnalogVoice held = PatchedVoice();
    held.AmpRelease = 0;   // never becomes silent
    held.NoteOn = true;
    // Ten frames lift the level to about 0.0004, above the silence threshold, so the zero release
    // rate has something to hold.
    Render(held, 10);
    held.NoteOff = true;
    Render(held, 300000);
    EXPECT_FALSE(held.Silent);
}

TEST(VoiceRenderer, PulseWidthOfOneFeedsTheFilterNothing) {
    // With no envelope depth and LFO 2 held at its start (-0.5) at depth -1, the width is exactly
    // 0.5 + 0.5 = 1: the triangle never lies above it and the filter input is 0.
    TAnalogVoice v = PatchedVoice();
    v.PwEnvDepth = 0;
    v.PwLfo2 = -1.0f;
    v.Lfo2Step = 0;
    v.NoteOn = true;
    Render(v, 256);
    EXPECT_EQ(v.FilterPos, 0.0f);
    EXPECT_EQ(v.FilterVel, 0.0f);
}

TEST(VoiceRenderer, DriveOfOneOrMoreGivesFiniteOutput) {
    for (float drive : {1.0f, 1.5f, 100.0f}) {
        TAnalogVoice v = PatchedVoice();
        v.Drive = drive;
        v.NoteOn = true;
        Render(v, 5000);
        EXPECT_TRUE(std::isfinite(v.SmoothState)) << drive;
        EXPECT_EQ(v.SmoothState, 0.0f) << drive;   // the collapsed clip range passes nothing
    }
}

// One cycle is 2^24 phase units, so a step of 1 << 24 lands on the same point of the wave every
// frame, just as step 0 does.
TEST(VoiceRenderer, OscillatorStandsStillAtWholeCycleIncrements) {
    TAnalogVoice a = PatchedVoice(1 << 24);
    TAnalogVoice b = PatchedVoice(0);
    a.NoteOn = b.NoteOn = true;
    EXPECT_EQ(Render(a, 2000), Render(b, 2000));
}

// Fractions are cut toward zero and the low 16 bits kept, so 40000 becomes -25536. NaN and huge
// values must give 0, since converting them directly to an integer is undefined in C++.
TEST(VoiceRenderer, TruncationWrapsWithoutSaturation) {
    EXPECT_EQ(TruncToSample(32767.9), 32767);
    EXPECT_EQ(TruncToSample(32768.0), -32768);
    EXPECT_EQ(TruncToSample(-32769.0), 32767);
    EXPECT_EQ(TruncToSample(40000.0), 40000 - 65536);
    EXPECT_EQ(TruncToSample(-1.9), -1);
    EXPECT_EQ(TruncToSample(65536.0 * 3 + 5), 5);
    EXPECT_EQ(TruncToSample(std::nan("")), 0);
    EXPECT_EQ(TruncToSample(1e30), 0);
    EXPECT_EQ(TruncToSample(-1e30), 0);
}
