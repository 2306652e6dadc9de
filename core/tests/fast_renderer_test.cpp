// The fast renderer against the reference (RenderVoice, voice by voice): every sample and every
// voice's running state must be the same, for every instruction set compiled in, whatever the
// block sizes of the Render calls, and with the voices split among engines whose sums are added.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "fast_voice_lanes.h"
#include "multi_voice_engine.h"
#include "pulse_edge.h"
#include "startup.h"

namespace {

// Render call sizes, cycled: odd sizes, one frame, and calls longer than a tick.
const std::vector<int32_t> kOddBlocks = {1, 777, 1024, 3, 2500, 64, 1837, 4095};

std::vector<int16_t> RenderInBlocks(TAnalogMultiVoiceEngine& engine, int64_t total, const std::vector<int32_t>& blocks) {
    std::vector<int16_t> out(2 * static_cast<size_t>(total));
    size_t call = 0;
    for (int64_t done = 0; done < total; ++call) {
        const int32_t n = static_cast<int32_t>(std::min<int64_t>(blocks[call % blocks.size()], total - done));
        engine.Render(out.data() + 2 * done, n);
        done += n;
    }
    return out;
}

// The same frames with the voices split among `engines`, which play the same music: every voice
// moves on to the next engine, its state with it, before every call (as a session's parts are
// dealt out between blocks), and the engines' sums are added and made samples as Render makes
// them. At the end each voice is copied back into engines[0], for ExpectSameVoices.
std::vector<int16_t> RenderInParts(const std::vector<TAnalogMultiVoiceEngine*>& engines, int64_t total,
                                   const std::vector<int32_t>& blocks) {
    const size_t parts = engines.size();
    auto owner = [&](int v, size_t call) { return (static_cast<size_t>(v) + call) % parts; };
    for (size_t p = 0; p < parts; ++p) {
        for (int v = 0; v < kVoiceCount; ++v) engines[p]->RendersVoice[v] = owner(v, 0) == p;
    }
    std::vector<int16_t> out(2 * static_cast<size_t>(total));
    int32_t sums[4096][2], part[4096][2];
    size_t call = 0;
    for (int64_t done = 0; done < total; ++call) {
        if (call > 0) {
            for (int v = 0; v < kVoiceCount; ++v) {
                TAnalogMultiVoiceEngine& from = *engines[owner(v, call - 1)];
                TAnalogMultiVoiceEngine& to = *engines[owner(v, call)];
                to.Voices[v] = from.Voices[v];
                from.RendersVoice[v] = false;
                to.RendersVoice[v] = true;
            }
        }
        const int32_t n = static_cast<int32_t>(std::min<int64_t>(blocks[call % blocks.size()], total - done));
        std::memset(sums, 0, sizeof sums);
        for (TAnalogMultiVoiceEngine* engine : engines) {
            engine->RenderSums(part, n);
            for (int32_t k = 0; k < n; ++k) {
                sums[k][0] += part[k][0];
                sums[k][1] += part[k][1];
            }
        }
        RingToSamples(sums, 0, 4095, n, engines[0]->MasterGain, out.data() + 2 * done);
        done += n;
    }
    for (int v = 0; v < kVoiceCount; ++v) engines[0]->Voices[v] = engines[owner(v, call - 1)]->Voices[v];
    return out;
}

// The first differing sample, for a readable failure.
void ExpectSameSamples(const std::vector<int16_t>& expected, const std::vector<int16_t>& actual) {
    ASSERT_EQ(expected.size(), actual.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        if (expected[i] != actual[i]) {
            FAIL() << "frame " << i / 2 << (i % 2 ? " right" : " left") << ": reference " << expected[i] << ", fast "
                   << actual[i];
        }
    }
}

uint32_t Bits(float x) {
    uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// The running state, the gate flags and Silent of every voice, compared bit for bit.
void ExpectSameVoices(const TAnalogMultiVoiceEngine& expected, const TAnalogMultiVoiceEngine& actual) {
    for (int v = 0; v < kVoiceCount; ++v) {
        const TAnalogVoice& a = expected.Voices[v];
        const TAnalogVoice& b = actual.Voices[v];
        SCOPED_TRACE("voice " + std::to_string(v));
        ASSERT_EQ(a.Silent, b.Silent);
        ASSERT_EQ(a.NoteOn, b.NoteOn);
        ASSERT_EQ(a.NoteOff, b.NoteOff);
        ASSERT_EQ(a.OscPhase, b.OscPhase);
        ASSERT_EQ(a.Lfo1Phase, b.Lfo1Phase);
        ASSERT_EQ(a.Lfo2Phase, b.Lfo2Phase);
        ASSERT_EQ(a.AmpStage, b.AmpStage);
        ASSERT_EQ(a.PwStage, b.PwStage);
        ASSERT_EQ(a.CutStage, b.CutStage);
        ASSERT_EQ(Bits(a.AmpLevel), Bits(b.AmpLevel));
        ASSERT_EQ(Bits(a.PwLevel), Bits(b.PwLevel));
        ASSERT_EQ(Bits(a.CutLevel), Bits(b.CutLevel));
        ASSERT_EQ(Bits(a.FilterPos), Bits(b.FilterPos));
        ASSERT_EQ(Bits(a.FilterVel), Bits(b.FilterVel));
        ASSERT_EQ(Bits(a.SmoothState), Bits(b.SmoothState));
    }
}

// Every instruction set of the kernel that this processor runs, each forced in turn; the
// normal choice is restored afterwards.
struct TEachTarget {
    std::vector<int64_t> Targets = FastKernelTargets();
    ~TEachTarget() { ForceFastKernelTarget(0); }
};

// A small deterministic generator of the test's own (the program's generator stays untouched).
struct TScriptRandom {
    uint64_t State;
    uint32_t Next() {
        State = State * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(State >> 33);
    }
    bool Chance(int percent) { return Next() % 100 < static_cast<uint32_t>(percent); }
    float Unit() { return static_cast<float>(Next() % 1000000) / 1000000.0f; }
};

// Patches far from the start-up one: LFOs on and off, Drive that shrinks and collapses the clip
// range, resonance, overshooting rates, negative and zero depths, gains that wrap the 16-bit
// samples, pans outside [0, 1] and values that are not numbers.
void LoadVariedPatch(TAnalogVoice& v, int index) {
    TScriptRandom r{static_cast<uint64_t>(index) * 7919 + 1};
    LoadStartupPatch(v);
    v.Pan = r.Unit();
    if (index % 3 == 0) {
        v.PwLfo1 = r.Unit() - 0.5f;
        v.CutLfo2 = r.Unit();
        v.Lfo1Step = static_cast<int32_t>(r.Next() % 40000);
        v.Lfo2Step = static_cast<int32_t>(r.Next() % 40000);
    }
    if (index % 5 == 0) v.Drive = (index % 4 == 0) ? 1.0f : r.Unit();   // 1: clip limit 0
    if (index % 7 == 0) v.Resonance = r.Unit();
    if (index % 11 == 0) v.AmpAttack = v.PwDecay = 2.9f;                 // coefficient above 1
    if (index % 13 == 0) v.CutEnvDepth = -0.5f;                          // cutoff of -0 at note start
    if (index % 17 == 0) v.Volume = 3.0f;                                // samples wrap
    if (index % 19 == 0) v.Pan = (index % 2) ? -0.75f : 2.5f;
    if (index % 23 == 0) v.AmpSustain = 0.2f, v.CutSustain = -0.1f;
    if (index % 29 == 0) v.Smoothing = 1.0f;
    if (index % 31 == 0) v.AmpRelease = 0.0f;                            // never becomes silent
    if (index % 41 == 3) v.AmpRelease = 3.2f;   // coefficient above 2: the level swings about 0, growing
    if (index % 43 == 5) v.AmpRelease = v.PwRelease = v.CutRelease = 2.0f;   // coefficient 0.41: below 2^-126 in a chunk
    if (index == 37) v.Volume = std::numeric_limits<float>::quiet_NaN();
    if (index == 41) v.PwEnvDepth = std::numeric_limits<float>::infinity();
    if (index == 43) v.Pan = 1e30f;
    if (index == 47) v.Resonance = std::numeric_limits<float>::infinity();   // filter runs to inf / NaN
    if (index == 53) v.Drive = std::numeric_limits<float>::quiet_NaN();      // clip limit not a number
}

// OnTick of the scripted engines: a seeded pattern of note starts (on silent, sounding and
// releasing voices), releases (also on silent voices, where they stay pending), silencing as
// the sequencer's Clear does, and stage values no stage has.
struct TGateScript {
    TAnalogMultiVoiceEngine* Engine = nullptr;
    int64_t Tick = 0;

    void OnTick() {
        TScriptRandom r{static_cast<uint64_t>(Tick) * 104729 + 17};
        for (TAnalogVoice& v : Engine->Voices) {
            const uint32_t roll = r.Next() % 1000;
            if (roll < 12) {
                v.NoteOn = true;
                v.OscStep = (roll < 2) ? (1 << 24) : static_cast<int32_t>(r.Next() % 400000) - 20000;
            } else if (roll < 30) {
                v.NoteOff = true;
            } else if (roll < 32) {
                v.Silent = true;
            } else if (roll == 32 && !v.Silent) {
                v.PwStage = 5;   // not a stage: the level holds
            }
        }
        ++Tick;
    }
};

std::unique_ptr<TAnalogMultiVoiceEngine> ScriptedEngine(TGateScript& script, int32_t tempo) {
    auto engine = std::make_unique<TAnalogMultiVoiceEngine>();
    engine->Tempo = tempo;
    engine->MasterGain = 1.0f;   // every sample bit visible in the output
    for (int v = 0; v < kVoiceCount; ++v) LoadVariedPatch(engine->Voices[v], v);
    script.Engine = engine.get();
    engine->OnTick = TEvent::Bind<&TGateScript::OnTick>(&script);
    return engine;
}

// A synth from the start-up, with restarts taken up just before the given ticks.
struct TRestartingSynth {
    std::unique_ptr<TFlumbarraSynth> Synth;
    std::vector<std::pair<int64_t, TComposerSettings>> Restarts;
    int64_t Tick = 0;

    void OnTick() {
        for (const auto& [tick, settings] : Restarts) {
            if (tick == Tick) RestartPiece(*Synth, settings);
        }
        Synth->Sequencer.Tick();
        ++Tick;
    }
};

struct TPieceCase {
    int32_t Seed;
    TComposerSettings Settings;
    int64_t Frames;
    std::vector<std::pair<int64_t, TComposerSettings>> Restarts;
};

std::vector<int16_t> RenderPiece(const TPieceCase& c, bool reference, const std::vector<int32_t>& blocks,
                                 std::unique_ptr<TFlumbarraSynth>* keep) {
    TRestartingSynth run{StartSynth(c.Seed, c.Settings), c.Restarts};
    run.Synth->Engine.UseReferenceRenderer = reference;
    run.Synth->Engine.OnTick = TEvent::Bind<&TRestartingSynth::OnTick>(&run);
    std::vector<int16_t> out = RenderInBlocks(run.Synth->Engine, c.Frames, blocks);
    if (keep) *keep = std::move(run.Synth);
    return out;
}

}  // namespace

// Composed pieces: all four chorus sizes, multipliers 1 and 11, restarts between ticks (which
// silence every voice and start notes anew), for every instruction set.
TEST(FastRenderer, PiecesMatchTheReferenceOnEveryInstructionSet) {
    const std::vector<TPieceCase> cases = {
        {0, {{5, 3, 2}, 3}, 300000, {{40, {{11, 11, 11}, 4}}, {90, {{1, 1, 1}, 1}}}},
        {42, {{11, 11, 11}, 4}, 250000, {}},
        {7, {{1, 1, 1}, 1}, 200000, {{60, {{5, 3, 2}, 2}}}},
        {-1, {{11, 1, 11}, 2}, 200000, {{30, {{1, 11, 1}, 3}}}},
        {123456, {{3, 11, 7}, 4}, 150000, {{10, {{11, 11, 11}, 4}}, {11, {{2, 2, 2}, 1}}}},
    };
    TEachTarget each;
    for (const TPieceCase& c : cases) {
        SCOPED_TRACE("seed " + std::to_string(c.Seed) + " chorus " + std::to_string(c.Settings.Chorus));
        std::unique_ptr<TFlumbarraSynth> expectedSynth;
        const std::vector<int16_t> expected = RenderPiece(c, true, {1024}, &expectedSynth);
        for (int64_t target : each.Targets) {
            SCOPED_TRACE(FastKernelTargetName(target));
            ForceFastKernelTarget(target);
            std::unique_ptr<TFlumbarraSynth> actualSynth;
            ExpectSameSamples(expected, RenderPiece(c, false, kOddBlocks, &actualSynth));
            ExpectSameVoices(expectedSynth->Engine, actualSynth->Engine);
        }
    }
}

// Scripted gates on varied patches, at tick lengths from 1 frame to the longest: notes started
// on sounding and releasing voices, releases pending on silent voices, the clip division, the
// pulse edge, wrapped and not-a-number samples, stage values outside 0..2; alone and with the
// voices split among two and three engines, moving at every call.
TEST(FastRenderer, ScriptedGatesAndOddPatchesMatchTheReference) {
    TEachTarget each;
    for (const int32_t tempo : {90, 81, 2000, 165375}) {   // 1837, 2041, 82 and 1 frames a tick
        SCOPED_TRACE("tempo " + std::to_string(tempo));
        const int64_t frames = tempo > 10000 ? 3000 : 120000;
        TGateScript referenceScript;
        auto reference = ScriptedEngine(referenceScript, tempo);
        reference->UseReferenceRenderer = true;
        const std::vector<int16_t> expected = RenderInBlocks(*reference, frames, {1024});
        for (int64_t target : each.Targets) {
            SCOPED_TRACE(FastKernelTargetName(target));
            ForceFastKernelTarget(target);
            for (const size_t parts : {1, 2, 3}) {
                SCOPED_TRACE(std::to_string(parts) + " engines");
                std::vector<TGateScript> scripts(parts);
                std::vector<std::unique_ptr<TAnalogMultiVoiceEngine>> fast;
                std::vector<TAnalogMultiVoiceEngine*> engines;
                for (TGateScript& script : scripts) {
                    fast.push_back(ScriptedEngine(script, tempo));
                    engines.push_back(fast.back().get());
                }
                ExpectSameSamples(expected, parts == 1 ? RenderInBlocks(*engines[0], frames, kOddBlocks)
                                                       : RenderInParts(engines, frames, kOddBlocks));
                ExpectSameVoices(*reference, *engines[0]);
            }
        }
    }
}

// A release set while the voice is silent stays pending; the next start takes it up in the
// same block and the note yields only zeros, then the voice is silent again.
TEST(FastRenderer, ReleasePendingOnASilentVoice) {
    for (const bool reference : {true, false}) {
        auto engine = std::make_unique<TAnalogMultiVoiceEngine>();
        engine->UseReferenceRenderer = reference;
        LoadStartupPatch(engine->Voices[3]);
        engine->Voices[3].NoteOff = true;
        std::vector<int16_t> block(2 * 2048);
        engine->Render(block.data(), 1000);
        EXPECT_TRUE(engine->Voices[3].NoteOff);   // silent: not taken up
        engine->Voices[3].NoteOn = true;
        engine->Render(block.data(), 2048);
        for (int16_t s : block) ASSERT_EQ(s, 0);
        EXPECT_FALSE(engine->Voices[3].NoteOn);
        EXPECT_FALSE(engine->Voices[3].NoteOff);
        EXPECT_TRUE(engine->Voices[3].Silent);
    }
}

// The pulse edge's q = Single(d / 0.02) is formed as Single(d * 50) in single lanes: for every
// positive single d up to the edge's end (and a little beyond), d / 0.02 and d * 50 are the same
// double. Every single of the top twelve binades, where the edge's values lie, and every 61st
// below them down to the smallest subnormal.
TEST(FastRenderer, PulseEdgeDivisionIsAMultiplication) {
    const uint32_t end = Bits(0.0201f);
    const uint32_t dense = Bits(0.02f / 4096.0f);
    uint64_t checked = 0;
    for (uint32_t b = 1; b <= end; b += b < dense ? 61 : 1) {
        float d;
        std::memcpy(&d, &b, sizeof d);
        const volatile double quotient = static_cast<double>(d) / 0.02;
        const volatile double product = static_cast<double>(d) * 50.0;
        ASSERT_EQ(quotient, product) << "d = " << d;
        ++checked;
    }
    EXPECT_GT(checked, 12u << 23);
}

// The ring's sums become samples (times the master gain, truncated as TruncToSample does) the
// same on every instruction set, whole vectors and the frames at the ring's wrap alike: sums at
// and beyond the 16-bit range, gains that are negative, tiny, huge (products beyond the 64-bit
// range) and not numbers.
TEST(FastRenderer, RingToSamplesMatchesTruncToSample) {
    constexpr uint32_t kMask = 63;
    int32_t ring[kMask + 1][2];
    const int32_t values[] = {0, 1, -1, 32767, -32768, 32768, -32769, 65535, 8388607, -8388608,
                              2147483647, -2147483647 - 1, 123456, -98765};
    TScriptRandom r{5};
    for (uint32_t k = 0; k <= kMask; ++k) {
        ring[k][0] = values[k % std::size(values)];
        ring[k][1] = static_cast<int32_t>(r.Next());
    }
    const double gains[] = {0.1f, 1.0, -1.0, 0.5, 3.0f, 1e-300, 1e10, 1e300, -1e300,
                            std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()};
    TEachTarget each;
    for (int64_t target : each.Targets) {
        SCOPED_TRACE(FastKernelTargetName(target));
        ForceFastKernelTarget(target);
        for (double gain : gains) {
            for (uint32_t start : {0u, 5u, 50u, 61u}) {
                for (int32_t frames : {0, 1, 3, 4, 9, 17, 64}) {
                    std::vector<int16_t> fast(2 * static_cast<size_t>(frames) + 2, 7), one(fast);
                    RingToSamples(ring, start, kMask, frames, gain, fast.data());
                    RingToSamplesOneByOne(ring, start, kMask, frames, gain, one.data());
                    ASSERT_EQ(fast, one) << "gain " << gain << " start " << start << " frames " << frames;
                }
            }
        }
    }
}

#if !defined(__wasm_simd128__)   // the WebAssembly kernel tests the edge on the oscillator itself
// Steady chunks find the pulse's edge by comparing the triangle's height t (0..32768, the
// oscillator o = t / 32768) with two heights per width: o > w exactly for t > low, and the edge
// test on the double Sub(o, w) then exactly for t < end. Both tests are monotone in t, so their
// ends decide them: checked there for the widths at and around every t / 32768 and every
// t / 32768 - 0.02 (a few singles either side), zero, one and some in between; and at every t
// for a spread of those, on every instruction set.
TEST(FastRenderer, EdgeHeightsMatchTheEdgeTest) {
    auto above = [](int64_t t, double w) { return static_cast<double>(t) / 32768.0 > w; };
    auto onEdge = [&](int64_t t, double w) {
        const double diff = static_cast<double>(t) / 32768.0 - w;
        return above(t, w) && (kEdge.TieReaches ? diff < kEdge.Midpoint : diff <= kEdge.Midpoint);
    };
    std::vector<double> widths = {-0.0, 0.0, 1.0, 0x1p-149, 1e-30, 0.02, 0.1, 0.5, 0.98, 1.0 - 0x1p-24};
    auto addAround = [&](float centre) {
        float below = centre, beyond = centre;
        for (int i = 0; i < 3; ++i) {
            for (float w : {below, beyond}) {
                if (w >= 0.0f && w <= 1.0f) widths.push_back(w);
            }
            below = std::nextafter(below, -1.0f);
            beyond = std::nextafter(beyond, 2.0f);
        }
    };
    for (int t = 0; t <= 32768; ++t) {
        addAround(static_cast<float>(t / 32768.0));
        addAround(static_cast<float>(t / 32768.0 - kEdge.Midpoint));
    }
    TScriptRandom r{99};
    for (int i = 0; i < 20000; ++i) widths.push_back(r.Unit());

    std::vector<int64_t> low(widths.size()), end(widths.size());
    TEachTarget each;
    for (int64_t target : each.Targets) {
        SCOPED_TRACE(FastKernelTargetName(target));
        ForceFastKernelTarget(target);
        FastEdgeHeights(widths.data(), static_cast<int32_t>(widths.size()), low.data(), end.data());
        for (size_t i = 0; i < widths.size(); ++i) {
            const double w = widths[i];
            SCOPED_TRACE("w = " + std::to_string(w));
            ASSERT_GE(low[i], 0);
            ASSERT_LE(low[i], 32768);
            ASSERT_FALSE(above(low[i], w));
            if (low[i] < 32768) {
                ASSERT_TRUE(above(low[i] + 1, w));
            }
            ASSERT_LE(end[i], 32769);
            if (end[i] - 1 > low[i]) {
                ASSERT_TRUE(onEdge(end[i] - 1, w));
            }
            if (end[i] <= 32768) {
                ASSERT_FALSE(onEdge(end[i], w));
            }
            if (i % 97 == 0) {
                for (int64_t t = 0; t <= 32768; ++t) {
                    ASSERT_EQ(above(t, w), t > low[i]) << "t = " << t;
                    ASSERT_EQ(onEdge(t, w), t > low[i] && t < end[i]) << "t = " << t;
                }
            }
        }
    }
}

// Steady chunks test the pulse on the oscillator's phase word instead of the triangle's height
// t, and form the pulse on the edge in single lanes. Every waveform phase (bits 8..23) with the
// bits below it at their ends and middle, for edge heights at the ends of their ranges (low 0
// and 32768, end at or below low, 32768 and 32769) and some in between, each with a width (0, 1,
// a subnormal single, and widths off the heights' grid); the wrap of the phase sits at
// t = 32768, next to t = 32767.
TEST(FastRenderer, SteadyEdgeTestOnThePhaseWordMatchesTheHeights) {
    const std::vector<std::pair<int64_t, int64_t>> heights = {
        {0, 1},     {0, 2},         {0, 656},   {0, 32769}, {1, 657},     {1, 0},       {100, 100},
        {100, -3},  {5000, 5656},   {16384, 17040}, {32111, 32767}, {32112, 32768}, {32112, 32769},
        {32766, 32769}, {32767, 32768}, {32767, 32769}, {32768, 32769}, {32768, 0}};
    const std::vector<float> widths = {0.0f, 1.0f, 1e-40f, 0.3f, std::nextafter(0.5f, 0.0f), 0.98f, 1.0f / 3.0f};
    std::vector<uint32_t> phases;
    for (uint32_t p = 0; p < 65536; ++p) {
        for (uint32_t below : {0x00u, 0x01u, 0x80u, 0xFFu}) phases.push_back((p << 8) | below | ((p * 2654435761u) & 0xFF000000u));
    }
    std::vector<uint8_t> flags(phases.size());
    std::vector<double> pulses(phases.size());
    TEachTarget each;
    for (int64_t target : each.Targets) {
        SCOPED_TRACE(FastKernelTargetName(target));
        ForceFastKernelTarget(target);
        for (size_t k = 0; k < heights.size(); ++k) {
            const auto [low, end] = heights[k];
            const float w = widths[k % widths.size()];
            SCOPED_TRACE("low " + std::to_string(low) + " end " + std::to_string(end) + " w " + std::to_string(w));
            FastSteadyEdges(low, end, w, phases.data(), static_cast<int32_t>(phases.size()), flags.data(), pulses.data());
            for (size_t i = 0; i < phases.size(); ++i) {
                const int64_t t = std::abs(static_cast<int64_t>(static_cast<int16_t>(phases[i] >> 8)));
                const bool above = t > low;
                ASSERT_EQ(flags[i], (above ? 1 : 0) | (above && t < end ? 2 : 0)) << "phase " << phases[i];
                const float diff = static_cast<float>(static_cast<double>(t) / 32768.0 - static_cast<double>(w));
                ASSERT_EQ(pulses[i], static_cast<double>(diff * 50.0f)) << "phase " << phases[i];
            }
        }
    }
}
#endif
