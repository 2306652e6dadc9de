// The fast renderer's vector kernel for WebAssembly SIMD128: one voice per double lane, two
// lanes per vector. The web build compiles it in place of the Highway kernel (whose WebAssembly
// target lacks the double-to-single demotion); native builds compile nothing from this file.
//
// It computes exactly what RenderVoice computes: every formula in double, in the reference's
// order, rounded to single (f32x4.demote_f64x2_zero, f64x2.promote_low_f32x4) where the reference
// stores. Branches become lane selects; the two divisions (the pulse edge, the clip
// normalisation) run only when some lane needs them, and always as true divisions. Like the
// native kernel, an envelope whose next step leaves every level unchanged is held for the chunk,
// and without LFOs a held pulse-width envelope fixes w and the filter input, a held cutoff
// envelope fixes c.
#if defined(__wasm_simd128__)

#include <wasm_simd128.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "fast_voice_lanes.h"
#include "pulse_edge.h"
#include "voice_renderer.h"

namespace {

using V = v128_t;   // two doubles, or a mask of two 64-bit lanes
// The frame's state must live in locals (registers), not in the stack of linear memory: the
// per-frame functions are always inlined, so that every group's fields become locals.
#define FLUMBARRA_INLINE inline __attribute__((always_inline))
constexpr size_t N = 2;
constexpr int32_t kChunkFrames = 256;   // frames per pass over the groups; the sums stay in cache
#define FLUMBARRA_BATCH_INLINE FLUMBARRA_INLINE
#include "fast_voice_batches-inl.h"

inline V Set(double x) { return wasm_f64x2_splat(x); }
inline V Zero() { return wasm_f64x2_const_splat(0.0); }
inline V Add(V a, V b) { return wasm_f64x2_add(a, b); }
inline V Sub(V a, V b) { return wasm_f64x2_sub(a, b); }
inline V Mul(V a, V b) { return wasm_f64x2_mul(a, b); }
inline V Div(V a, V b) { return wasm_f64x2_div(a, b); }
inline V Select(V mask, V yes, V no) { return wasm_v128_bitselect(yes, no, mask); }
inline bool Any(V mask) { return wasm_v128_any_true(mask); }
inline bool All(V mask) { return wasm_i64x2_all_true(mask); }

// A double rounded to single and widened back: the value the reference stores. The empty asm
// keeps the pair as two vector instructions (the optimizer would otherwise turn it into a
// round trip per lane through scalar registers, several times slower).
inline V Single(V x) {
    V narrow = wasm_f32x4_demote_f64x2_zero(x);
    __asm__("" : "+r"(narrow));
    return wasm_f64x2_promote_low_f32x4(narrow);
}

// A whole number t with |t| < 2^31 in each lane, as a 32-bit integer in the low half of the lane:
// 1.5 * 2^52 + t keeps its exponent, so the low mantissa bits are t modulo 2^32. (Cheaper than
// the saturating conversion, which the bound makes unnecessary.)
inline V IntegerBits(V t) { return Add(t, Set(6755399441055744.0)); }

// Limits to [0, 1]; not-a-number becomes 0.
inline V ClampUnit(V x) {
    x = wasm_v128_and(x, wasm_f64x2_ge(x, Zero()));
    return Select(wasm_f64x2_gt(x, Set(1.0)), Set(1.0), x);
}

// Two 32-bit phase accumulators (the low half of the vector).
inline V LoadPhases(const uint32_t* p) { return wasm_v128_load64_zero(p); }
inline void StorePhases(uint32_t* p, V v) { wasm_v128_store64_lane(p, v, 0); }

// Triangle of the waveform phase (bits 8..23) times 32768: min(p, 65536 - p), exact.
inline V TriangleTimes32768(V accumulator) {
    const V p = wasm_v128_and(wasm_u32x4_shr(accumulator, 8), wasm_i32x4_const_splat(65535));
    const V tri = wasm_u32x4_min(p, wasm_i32x4_sub(wasm_i32x4_const_splat(65536), p));
    return wasm_f64x2_convert_low_i32x4(tri);
}

// LFO value (-0.5 .. 0.5) of an accumulator.
inline V Lfo(V phase) { return Sub(Mul(TriangleTimes32768(phase), Set(1.0 / 32768.0)), Set(0.5)); }

// One attack-decay-release envelope of a group: the level moves to the target T by the
// fraction K of the distance each frame; T and K are those of each lane's stage.
struct TEnvelopeLanes {
    V Level, Target, Coef;
    V Sustain, DecayCoef, StageIn;
    V Attack;          // lanes still in attack
    V AttackIn;        // lanes that began the chunk in attack
    V Frozen;          // lanes with a stage value other than 0..2: the level holds
    bool AnyAttack, AnyFrozen;

    FLUMBARRA_INLINE void Load(const TVoiceLanes& ln, size_t base, int level, int stage, int attack, int decay, int release,
              int sustain) {
        auto row = [&](int f) { return wasm_v128_load(&ln.Real[f][base]); };
        Level = row(level);
        StageIn = row(stage);
        Sustain = row(sustain);
        DecayCoef = row(decay);
        const V inAttack = wasm_f64x2_eq(StageIn, Zero());
        const V inDecay = wasm_f64x2_eq(StageIn, Set(1.0));
        const V inRelease = wasm_f64x2_eq(StageIn, Set(2.0));
        Target = Select(inAttack, Set(1.0), wasm_v128_and(inDecay, Sustain));
        Coef = Select(inAttack, row(attack), Select(inDecay, DecayCoef, wasm_v128_and(inRelease, row(release))));
        Attack = AttackIn = inAttack;
        Frozen = wasm_v128_not(wasm_v128_or(inAttack, wasm_v128_or(inDecay, inRelease)));
        AnyAttack = Any(inAttack);
        AnyFrozen = Any(Frozen);
    }

    FLUMBARRA_INLINE void Store(TVoiceLanes& ln, size_t base, int level, int stage) const {
        wasm_v128_store(&ln.Real[level][base], Level);
        // Lanes that left the attack in this chunk are now in decay.
        wasm_v128_store(&ln.Real[stage][base], Select(wasm_v128_andnot(AttackIn, Attack), Set(1.0), StageIn));
    }

    FLUMBARRA_INLINE V Next() const {
        const V next = Single(Add(Mul(Sub(Target, Level), Coef), Level));
        return AnyFrozen ? Select(Frozen, Level, next) : next;
    }

    // level = (target - level) * coefficient + level, then the hand-over from attack to decay at 0.9.
    FLUMBARRA_INLINE void Step() {
        Level = Next();
        if (AnyAttack) {
            const V reached = wasm_v128_and(Attack, wasm_f64x2_ge(Level, Set(0.9)));
            if (__builtin_expect(Any(reached), 0)) {
                Target = Select(reached, Sustain, Target);
                Coef = Select(reached, DecayCoef, Coef);
                Attack = wasm_v128_andnot(Attack, reached);
                AnyAttack = Any(Attack);
            }
        }
    }

    // True when one step leaves every level bit for bit as it is; as nothing else changes
    // during the chunk (no lane in attack), every later step would too.
    FLUMBARRA_INLINE bool Holds() const { return !AnyAttack && All(wasm_i64x2_eq(Next(), Level)); }
};

inline bool IsNegativeZero(V x) { return Any(wasm_i64x2_eq(x, wasm_i64x2_const_splat(INT64_MIN))); }

// One group of two lanes: its patch values and running state, and one frame of the exact
// renderer's arithmetic. kLfo false: every lane has all four LFO depths zero; then the LFO terms
// cannot change the pulse width (its sum ends in + 0.5, never -0) and change the cutoff only
// where the envelope term is -0, a frame recomputed in full from the LFO phases, which are
// otherwise advanced once at the end of the chunk.
template <bool kLfo>
struct TGroupLanes {
    V PwDepth, PwLfo1, PwLfo2, CutDepth, CutLfo1, CutLfo2, Volume, Pan, PanRight;
    V Feedback, Smoothing, Bound, Limit, NegLimit;
    V Divides, DividesByPositive, AmpReleasing, Ended;
    bool AnyDivide, AnyReleasing;
    // Every releasing lane's coefficient lies in [0, 1]: its level moves monotonically toward 0,
    // so it falls below 1e-5 in some frame of the chunk exactly when it is below after the last.
    bool ReleaseTestedAtEnd;
    TEnvelopeLanes Amp, Pw, Cut;
    V FilterPos, FilterVel, Smooth;
    V OscPhase, Lfo1Phase, Lfo2Phase, OscStep, Lfo1Step, Lfo2Step;
    bool AmpHeld, PwHeld, CutHeld;
    V HeldWidth, HeldInputLow, HeldInputHigh, HeldCutoff;

    FLUMBARRA_INLINE void Load(const TVoiceLanes& ln, size_t base) {
        auto row = [&](int f) { return wasm_v128_load(&ln.Real[f][base]); };
        PwDepth = row(kPwEnvDepth);
        PwLfo1 = row(kPwLfo1);
        PwLfo2 = row(kPwLfo2);
        CutDepth = row(kCutEnvDepth);
        CutLfo1 = row(kCutLfo1);
        CutLfo2 = row(kCutLfo2);
        Volume = row(kVolume);
        Pan = row(kPan);
        PanRight = row(kPanRight);
        Feedback = row(kFeedback);
        Smoothing = row(kSmoothing);
        Bound = row(kSampleBound);
        Limit = row(kClipLimit);
        NegLimit = wasm_f64x2_neg(Limit);
        // Normalisation after the clip: y / limit where 0 < limit < 3, 0 where limit <= 0.
        Divides = wasm_f64x2_lt(Limit, Set(3.0));
        DividesByPositive = wasm_v128_and(Divides, wasm_f64x2_gt(Limit, Zero()));
        AnyDivide = Any(Divides);
        Amp.Load(ln, base, kAmpLevel, kAmpStage, kAmpAttack, kAmpDecay, kAmpRelease, kAmpSustain);
        Pw.Load(ln, base, kPwLevel, kPwStage, kPwAttack, kPwDecay, kPwRelease, kPwSustain);
        Cut.Load(ln, base, kCutLevel, kCutStage, kCutAttack, kCutDecay, kCutRelease, kCutSustain);
        AmpReleasing = wasm_f64x2_eq(Amp.StageIn, Set(2.0));
        AnyReleasing = Any(AmpReleasing);
        ReleaseTestedAtEnd = !Any(wasm_v128_andnot(
            AmpReleasing, wasm_v128_and(wasm_f64x2_ge(Amp.Coef, Zero()), wasm_f64x2_le(Amp.Coef, Set(1.0)))));
        Ended = wasm_f64x2_ne(row(kEnded), Zero());
        FilterPos = row(kFilterPos);
        FilterVel = row(kFilterVel);
        Smooth = row(kSmoothState);
        OscPhase = LoadPhases(&ln.Phase[kOscPhase][base]);
        Lfo1Phase = LoadPhases(&ln.Phase[kLfo1Phase][base]);
        Lfo2Phase = LoadPhases(&ln.Phase[kLfo2Phase][base]);
        OscStep = LoadPhases(&ln.Step[kOscPhase][base]);
        Lfo1Step = LoadPhases(&ln.Step[kLfo1Phase][base]);
        Lfo2Step = LoadPhases(&ln.Step[kLfo2Phase][base]);

        AmpHeld = Amp.Holds();
        if (AmpHeld && AnyReleasing) {   // the same test at every frame of the chunk (at least one)
            Ended = wasm_v128_or(Ended, wasm_v128_and(AmpReleasing, wasm_f64x2_lt(Amp.Level, Set(1e-5))));
        }
        PwHeld = Pw.Holds();
        CutHeld = Cut.Holds();
        if (!kLfo && PwHeld) {
            const V one = Set(1.0), half = Set(0.5);
            HeldWidth = ClampUnit(Single(Add(Mul(Sub(Pw.Level, half), PwDepth), half)));
            HeldInputLow = Single(Sub(Add(Zero(), HeldWidth), one));
            HeldInputHigh = Single(Sub(Add(one, HeldWidth), one));
        }
        if (!kLfo && CutHeld) {
            // A cutoff of -0 needs the LFO terms frame by frame (see above).
            HeldCutoff = Single(Mul(Cut.Level, CutDepth));
            CutHeld = !IsNegativeZero(HeldCutoff);
            HeldCutoff = ClampUnit(HeldCutoff);
        }
    }

    // Advances the LFO phases that kLfo false left standing, then stores the running state.
    FLUMBARRA_INLINE void Store(TVoiceLanes& ln, size_t base, int32_t frames) {
        if constexpr (!kLfo) {
            const V n = wasm_i32x4_splat(frames);
            Lfo1Phase = wasm_i32x4_add(Lfo1Phase, wasm_i32x4_mul(Lfo1Step, n));
            Lfo2Phase = wasm_i32x4_add(Lfo2Phase, wasm_i32x4_mul(Lfo2Step, n));
        }
        if (AnyReleasing && !AmpHeld && ReleaseTestedAtEnd) {
            Ended = wasm_v128_or(Ended, wasm_v128_and(AmpReleasing, wasm_f64x2_lt(Amp.Level, Set(1e-5))));
        }
        Amp.Store(ln, base, kAmpLevel, kAmpStage);
        Pw.Store(ln, base, kPwLevel, kPwStage);
        Cut.Store(ln, base, kCutLevel, kCutStage);
        wasm_v128_store(&ln.Real[kEnded][base], wasm_v128_and(Ended, Set(1.0)));
        wasm_v128_store(&ln.Real[kFilterPos][base], FilterPos);
        wasm_v128_store(&ln.Real[kFilterVel][base], FilterVel);
        wasm_v128_store(&ln.Real[kSmoothState][base], Smooth);
        StorePhases(&ln.Phase[kOscPhase][base], OscPhase);
        StorePhases(&ln.Phase[kLfo1Phase][base], Lfo1Phase);
        StorePhases(&ln.Phase[kLfo2Phase][base], Lfo2Phase);
    }

    FLUMBARRA_INLINE V CutoffWithLfo(V l1, V l2) const {
        return Single(Add(Add(Mul(Cut.Level, CutDepth), Mul(l1, CutLfo1)), Mul(l2, CutLfo2)));
    }

    // A frame in two steps. FilterStep renders frame s of the chunk (0-based) up to the filter
    // and advances what only that part reads (phases, pulse-width and cutoff envelopes); it
    // returns the filter's position. OutputStep takes that position to the samples (32-bit
    // integers: left lanes 0-1, right lanes 2-3) and steps the amplitude envelope. Neither
    // reads what the other writes, so a chunk may run its filter steps ahead.
    FLUMBARRA_INLINE V FilterStep(int32_t s) {
        const V one = Set(1.0), half = Set(0.5);

        // 1-3. Waveforms, pulse width and cutoff, each clamped to [0, 1] (not-a-number -> 0).
        const V osc = Mul(TriangleTimes32768(OscPhase), Set(1.0 / 32768.0));
        V w, c;
        if (!kLfo && PwHeld) {
            w = HeldWidth;
        } else {
            V wSum = Add(Mul(Sub(Pw.Level, half), PwDepth), half);
            if constexpr (kLfo) wSum = Add(Add(wSum, Mul(Lfo(Lfo1Phase), PwLfo1)), Mul(Lfo(Lfo2Phase), PwLfo2));
            w = ClampUnit(Single(wSum));
        }
        if (!kLfo && CutHeld) {
            c = HeldCutoff;
        } else if constexpr (kLfo) {
            c = ClampUnit(CutoffWithLfo(Lfo(Lfo1Phase), Lfo(Lfo2Phase)));
        } else {
            c = Single(Mul(Cut.Level, CutDepth));
            if (__builtin_expect(IsNegativeZero(c), 0)) {
                const V at = wasm_i32x4_splat(s);
                c = CutoffWithLfo(Lfo(wasm_i32x4_add(Lfo1Phase, wasm_i32x4_mul(Lfo1Step, at))),
                                  Lfo(wasm_i32x4_add(Lfo2Phase, wasm_i32x4_mul(Lfo2Step, at))));
            }
            c = ClampUnit(c);
        }

        // 4-5. Pulse with linear edges 0.02 wide, and the filter input x = q + w - 1. Away from
        // the edges q is 0 or 1; whether Single(o - w) reaches 0.02 is decided on the unrounded
        // difference (kEdge), and only an edge lane rounds it and keeps its true division.
        const V above = wasm_f64x2_gt(osc, w);
        const V diff = Sub(osc, w);
        const V onEdge = wasm_v128_and(above, kEdge.TieReaches ? wasm_f64x2_lt(diff, Set(kEdge.Midpoint))
                                                               : wasm_f64x2_le(diff, Set(kEdge.Midpoint)));
        V x;
        if (!kLfo && PwHeld) {
            x = Select(above, HeldInputHigh, HeldInputLow);
        } else {
            x = Single(Sub(Add(wasm_v128_and(above, one), w), one));
        }
        if (__builtin_expect(Any(onEdge), 0)) {
            const V q = Single(Div(Single(diff), Set(0.02)));
            x = Select(onEdge, Single(Sub(Add(q, w), one)), x);
        }

        // 6. The two-pole filter.
        FilterVel = Single(Add(Mul(Sub(x, FilterPos), c), FilterVel));
        FilterPos = Single(Mul(Add(FilterPos, FilterVel), Feedback));

        // 11. Phases, modulo 2^32.
        OscPhase = wasm_i32x4_add(OscPhase, OscStep);
        if constexpr (kLfo) {
            Lfo1Phase = wasm_i32x4_add(Lfo1Phase, Lfo1Step);
            Lfo2Phase = wasm_i32x4_add(Lfo2Phase, Lfo2Step);
        }

        // 12. The pulse-width and cutoff envelopes (a held one would step to the level it has).
        if (!PwHeld) Pw.Step();
        if (!CutHeld) Cut.Step();
        return FilterPos;
    }

    FLUMBARRA_INLINE V OutputStep(V position) {
        const V zero = Zero(), half = Set(0.5);

        // 7. Clip a copy: y > limit -> limit, then y < -limit -> -limit (pmin and pmax are
        // exactly those selects, not-a-number included); normalise where Drive shrank the limit.
        V y = wasm_f64x2_pmax(wasm_f64x2_pmin(position, Limit), NegLimit);
        if (__builtin_expect(AnyDivide, 0)) {
            y = Select(DividesByPositive, Single(Div(y, Limit)), y);
            y = Select(wasm_v128_andnot(Divides, DividesByPositive), zero, y);
        }

        // 8-9. Smoother, amplitude.
        Smooth = Single(Add(Mul(Sub(y, Smooth), Smoothing), Smooth));
        const V a = Single(Mul(Mul(Mul(Sub(Smooth, half), Amp.Level), Volume), Set(65000.0)));

        // 10. Pan and truncation. Inside the bound both products are below 32768 in magnitude,
        // so truncation to 32 bits is the sample; otherwise each lane goes the scalar way.
        const V l = Mul(a, Pan);
        const V r = Mul(PanRight, a);
        V samples;
        if (__builtin_expect(All(wasm_f64x2_lt(wasm_f64x2_abs(a), Bound)), 1)) {
            samples = wasm_i32x4_shuffle(IntegerBits(wasm_f64x2_trunc(l)), IntegerBits(wasm_f64x2_trunc(r)), 0, 2, 4, 6);
        } else {
            samples = wasm_i32x4_make(TruncToSample(wasm_f64x2_extract_lane(l, 0)),
                                      TruncToSample(wasm_f64x2_extract_lane(l, 1)),
                                      TruncToSample(wasm_f64x2_extract_lane(r, 0)),
                                      TruncToSample(wasm_f64x2_extract_lane(r, 1)));
        }

        // 12. The amplitude envelope; the end of its release marks the voice silent.
        if (!AmpHeld) {
            Amp.Step();
            if (AnyReleasing && !ReleaseTestedAtEnd) {
                Ended = wasm_v128_or(Ended, wasm_v128_and(AmpReleasing, wasm_f64x2_lt(Amp.Level, Set(1e-5))));
            }
        }
        return samples;
    }
};

// Renders `frames` frames of kGroups groups side by side (their lanes start at bases[i]) and
// adds their samples into acc (per frame: the two left lanes, then the two right lanes).
template <bool kLfo, int kGroups>
__attribute__((noinline)) void RenderGroupsChunk(TVoiceLanes& ln, const size_t* bases, int32_t frames,
                                                 int32_t* __restrict acc) {
    TGroupLanes<kLfo> group[kGroups];
    for (int i = 0; i < kGroups; ++i) group[i].Load(ln, bases[i]);
    RunPasses<kGroups, V>(
        frames, [&](int i, int32_t s) { return group[i].FilterStep(s); },
        [&](int32_t s, const V* positions) {
            V sum = group[0].OutputStep(positions[0]);
            for (int i = 1; i < kGroups; ++i) sum = wasm_i32x4_add(sum, group[i].OutputStep(positions[i]));
            int32_t* slot = acc + static_cast<size_t>(s) * 2 * N;
            wasm_v128_store(slot, wasm_i32x4_add(wasm_v128_load(slot), sum));
        });
    for (int i = 0; i < kGroups; ++i) group[i].Store(ln, bases[i], frames);
}

struct TChunk {
    template <bool kLfo, int kGroups>
    static void Run(TVoiceLanes& ln, const size_t* bases, int32_t n, int32_t* acc) {
        RenderGroupsChunk<kLfo, kGroups>(ln, bases, n, acc);
    }
};

// True when some lane of the group has an LFO depth that is not zero.
bool GroupUsesLfo(const TVoiceLanes& ln, size_t base) {
    V any = wasm_f64x2_ne(wasm_v128_load(&ln.Real[kPwLfo1][base]), Zero());
    any = wasm_v128_or(any, wasm_f64x2_ne(wasm_v128_load(&ln.Real[kPwLfo2][base]), Zero()));
    any = wasm_v128_or(any, wasm_f64x2_ne(wasm_v128_load(&ln.Real[kCutLfo1][base]), Zero()));
    any = wasm_v128_or(any, wasm_f64x2_ne(wasm_v128_load(&ln.Real[kCutLfo2][base]), Zero()));
    return Any(any);
}

// Renders groups [firstGroup, endGroup) for n frames, adding into acc in lane form. A batch
// takes the LFO terms when any of its groups needs them (the full formula is exact for every lane).
void RenderBatches(TVoiceLanes& ln, int32_t firstGroup, int32_t endGroup, int32_t n, int32_t* acc) {
    ForEachBatch(firstGroup, endGroup, [&](int32_t first, int count) {
        size_t bases[kBatchGroups];
        bool lfo = false;
        for (int i = 0; i < count; ++i) {
            bases[i] = static_cast<size_t>(first + i) * N;
            lfo = lfo || GroupUsesLfo(ln, bases[i]);
        }
        const size_t* batchBases = bases;
        RunBatch<TChunk>(count, lfo, ln, batchBases, n, acc);
    });
}

}  // namespace

int32_t FastLaneCount() { return static_cast<int32_t>(N); }

namespace {

// Adds the lanes of each frame of laneSums into sums[(start + k) & mask].
void AddLaneSums(const int32_t* laneSums, int32_t frames, int32_t (*sums)[2], uint32_t start, uint32_t mask) {
    for (int32_t k = 0; k < frames; ++k) {
        const int32_t* slot = laneSums + static_cast<size_t>(k) * 2 * N;
        int32_t* out = sums[(start + static_cast<uint32_t>(k)) & mask];
        out[0] += slot[0] + slot[1];
        out[1] += slot[2] + slot[3];
    }
}

}  // namespace

void RenderLaneGroups(TVoiceLanes& lanes, int32_t firstGroup, int32_t endGroup, int32_t frames,
                      int32_t (*sums)[2], uint32_t start, uint32_t mask) {
    alignas(16) int32_t acc[kChunkFrames * 2 * N];
    for (int32_t chunkStart = 0; chunkStart < frames; chunkStart += kChunkFrames) {
        const int32_t n = std::min(kChunkFrames, frames - chunkStart);
        std::memset(acc, 0, sizeof(int32_t) * 2 * N * static_cast<size_t>(n));
        RenderBatches(lanes, firstGroup, endGroup, n, acc);
        AddLaneSums(acc, n, sums, start + static_cast<uint32_t>(chunkStart), mask);
    }
}

void RingToSamples(const int32_t (*ring)[2], uint32_t start, uint32_t mask, int32_t frames, double gain, int16_t* out) {
    RingToSamplesOneByOne(ring, start, mask, frames, gain, out);
}

// One instruction set only.
std::vector<int64_t> FastKernelTargets() { return {1}; }
const char* FastKernelTargetName(int64_t) { return "WASM_SIMD128"; }
void ForceFastKernelTarget(int64_t) {}

#endif  // __wasm_simd128__
