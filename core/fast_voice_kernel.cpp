// The vector kernel of the fast renderer: one voice per double lane, compiled for AVX-512, AVX2,
// SSE4 and the SSE2 baseline (Highway's portable fallback: one or two lanes of plain C++) and
// chosen at run time.
//
// It computes exactly what RenderVoice computes: every formula in double, in the reference's
// order, rounded to single (demote, promote) where the reference stores. Branches become masked
// selects; the two divisions (the pulse edge, the clip normalisation) are carried out only when
// some lane needs them, and always as true divisions.

// The SSSE3 target adds compile time and nothing this kernel needs over the baseline.
#ifndef HWY_DISABLED_TARGETS
#define HWY_DISABLED_TARGETS HWY_SSSE3
#endif

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "fast_voice_kernel.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

#include <algorithm>
#include <cmath>

#include "fast_voice_lanes.h"
#include "pulse_edge.h"
#include "voice_renderer.h"

HWY_BEFORE_NAMESPACE();
namespace flumbarra {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using D = hn::ScalableTag<double>;
using V = hn::Vec<D>;
using M = hn::Mask<D>;

constexpr int32_t kChunkFrames = 512;   // frames per pass over the groups; the sums stay in L1 (256: 2 % slower)
#define FLUMBARRA_BATCH_INLINE HWY_INLINE

#include "fast_voice_batches-inl.h"

// A double rounded to single and widened back: the value the reference stores.
HWY_INLINE V Single(V x) {
    const D d;
    const hn::Rebind<float, D> df;
    const V rounded = hn::PromoteTo(d, hn::DemoteTo(df, x));
#if HWY_TARGET == HWY_SCALAR || HWY_TARGET == HWY_EMU128
    // The portable demotion stops at the largest single (and takes infinity there); the rounding
    // to single reaches infinity from the midpoint between the largest single and 2^128 on.
    const V infinity = hn::Set(d, HUGE_VAL);
    return hn::IfThenElse(hn::Ge(hn::Abs(x), hn::Set(d, 0x1p128 - 0x1p103)), hn::CopySign(infinity, x), rounded);
#else
    return rounded;
#endif
}

// Single(x) for 2^-126 <= |x| < 2^127, without leaving the double's lane (a demotion and
// promotion cross lanes and cost several times as much here). With C = +-2^e, the sign and
// binade of x, x + C * 2^29 lies in the binade of C * 2^29, whose unit in the last place is
// 2^(e - 23): the addition rounds x to 24 significant bits, ties to even, and subtracting
// C * 2^29 again is exact. The products are exact, so each fused multiply-add rounds once, as
// the addition it stands for. Outside that range the result is near x but not Single(x)
// (singles below it are subnormal; above it the rounding may reach infinity): only for values
// whose every use outside the range is checked.
HWY_INLINE V SingleInRange(V x) {
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
    const __m512d c = _mm512_castsi512_pd(
        _mm512_and_si512(_mm512_castpd_si512(x.raw), _mm512_set1_epi64(static_cast<int64_t>(0xFFF0000000000000ull))));
    const __m512d scale = _mm512_set1_pd(0x1p29);
    return V{_mm512_fnmadd_pd(c, scale, _mm512_fmadd_pd(c, scale, x.raw))};
#else
    return Single(x);
#endif
}

// Samples of one group: with AVX-512, 64-bit integers in the lanes of the doubles (the
// conversion stays in its lanes, and the groups of a frame are added before narrowing once);
// elsewhere 32-bit integers.
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
using DS = hn::Rebind<int64_t, D>;
#else
using DS = hn::Rebind<int32_t, D>;
#endif
using VS = hn::Vec<DS>;

// Truncation toward zero of values known to lie well inside the 32-bit range (no clamping
// step, unlike DemoteTo).
HWY_INLINE VS TruncateSmall(V v) {
    const DS di;
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
    (void)di;
    return VS{_mm512_cvttpd_epi64(v.raw)};
#elif HWY_TARGET == HWY_AVX2
    (void)di;
    return hn::Vec<hn::Rebind<int32_t, D>>{_mm256_cvttpd_epi32(v.raw)};
#else
    return hn::DemoteTo(di, v);
#endif
}

// y > limit -> limit, then y < -limit -> -limit, as two tests: a y or limit that is not a number
// leaves y. The x86 minimum and maximum return their second operand whenever the comparison
// fails (unordered or equal), which is exactly that; elsewhere selects do it.
HWY_INLINE V ClipToLimit(V y, V limit, V negLimit) {
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL || HWY_TARGET == HWY_AVX2 || HWY_TARGET == HWY_SSE4
    return hn::Max(negLimit, hn::Min(limit, y));
#else
    y = hn::IfThenElse(hn::Gt(y, limit), limit, y);
    return hn::IfThenElse(hn::Lt(y, negLimit), negLimit, y);
#endif
}

// ClipToLimit for limits that are numbers above 0: with AVX-512 one range operation, y's sign
// on the smaller magnitude of y and the limit, which is y clipped to [-limit, limit] (-0 kept,
// a y that is not a number left as it is).
HWY_INLINE V ClipToPositiveLimit(V y, V limit, V negLimit) {
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
    (void)negLimit;
    return V{_mm512_range_pd(y.raw, limit.raw, 0x02)};
#else
    return ClipToLimit(y, limit, negLimit);
#endif
}

// Limits to [0, 1]; not-a-number becomes 0.
HWY_INLINE V ClampUnit(V x) {
    const D d;
    const V one = hn::Set(d, 1.0);
    x = hn::IfThenElseZero(hn::Ge(x, hn::Zero(d)), x);
    return hn::IfThenElse(hn::Gt(x, one), one, x);
}

// Triangle of the waveform phase (bits 8..23) times 32768: min(p, 65536 - p), exact.
template <class VU>
HWY_INLINE V TriangleTimes32768(VU accumulator) {
    const D d;
    const hn::Rebind<uint32_t, D> du;
    const hn::Rebind<int32_t, D> di;
    const auto p = hn::And(hn::ShiftRight<8>(accumulator), hn::Set(du, 65535u));
    const auto tri = hn::Min(p, hn::Sub(hn::Set(du, 65536u), p));
    return hn::PromoteTo(d, hn::BitCast(di, tri));
}

// The same triangle divided by 32768, from an accumulator held in a 64-bit lane (bits above 31
// are ignored), without a conversion: the phase p in bits 8..23 is put into the significand of
// 2^37, whose unit in the last place is 2^-15, so y = p / 32768 - 1 and 1 - |y| are exact.
HWY_INLINE V TriangleFromWide(hn::Vec<hn::RebindToUnsigned<D>> accumulator) {
    const D d;
    const hn::RebindToUnsigned<D> du64;
    const auto bits = hn::Or(hn::And(hn::ShiftRight<8>(accumulator), hn::Set(du64, 0xFFFFull)),
                             hn::BitCast(du64, hn::Set(d, 0x1p37)));
    const V y = hn::Sub(hn::BitCast(d, bits), hn::Set(d, 0x1p37 + 1.0));
    return hn::Sub(hn::Set(d, 1.0), hn::Abs(y));
}

// The pulse's edge for a width w (0 <= w <= 1, as ClampUnit leaves it) in triangle heights t
// (0..32768; the oscillator o is t / 32768 exactly): o > w holds for t > low, as
// t > floor(32768 w); the edge test on Sub(o, w) then holds for t < end too. That test only
// gets harder as t grows, and the first t that fails it lies within a few of 32768 (w + 0.02):
// the test itself, in the kernel's arithmetic, finds it from just above.
HWY_INLINE void EdgeHeights(V w, hn::Vec<hn::RebindToSigned<D>>& low, hn::Vec<hn::RebindToSigned<D>>& end) {
    const D d;
    const hn::RebindToSigned<D> di64;
    const V one = hn::Set(d, 1.0), scale = hn::Set(d, 32768.0), midpoint = hn::Set(d, kEdge.Midpoint);
    V first = hn::Add(hn::Floor(hn::Mul(hn::Add(w, midpoint), scale)), hn::Set(d, 3.0));
    for (int i = 0; i < 8; ++i) {
        const V last = hn::Sub(first, one);
        const V diff = hn::Sub(hn::Mul(last, hn::Set(d, 1.0 / 32768.0)), w);
        const M onEdge = kEdge.TieReaches ? hn::Lt(diff, midpoint) : hn::Le(diff, midpoint);
        first = hn::IfThenElse(onEdge, first, last);
    }
    low = hn::ConvertTo(di64, hn::Floor(hn::Mul(w, scale)));
    end = hn::ConvertTo(di64, hn::Min(first, hn::Set(d, 32769.0)));
}

// The steady chunks' oscillator word: the 64-bit phase P (the waveform phase in bits 48..63,
// the accumulator's lower bits below, bits 0..39 zero) less 2^47 - 2^39. With s the signed top
// 16 bits of P, the triangle's height is t = |s|, and |s| <= L holds exactly for P in
// [-L, L + 1) * 2^48: for the word Q, an odd multiple of 2^39, that is |Q| < (2 L + 1) * 2^47
// (the interval is symmetric about 0 once shifted by half a unit, and the boundaries are not
// reached; for L = 32767 the excluded s = -32768 lies at the wrap, |Q| > 65535 * 2^47). |Q| is
// below 2^63, so the heights compare as signed 64-bit words; and t = (|Q| + 2^47) >> 48.
constexpr uint64_t kSteadyPhaseOffset = (1ull << 47) - (1ull << 39);

// The bounds on |Q| of a steady chunk: t > low exactly for |Q| > aboveFrom, t < end exactly
// for |Q| < insideBound (saturated where every height passes: low 32768, end 32769; an end at or
// below 0 becomes 1, t < 1 then never holds together with t > low).
HWY_INLINE void SteadyEdgeBounds(hn::Vec<hn::RebindToSigned<D>> low, hn::Vec<hn::RebindToSigned<D>> end,
                                 hn::Vec<hn::RebindToSigned<D>>& aboveFrom, hn::Vec<hn::RebindToSigned<D>>& insideBound) {
    const hn::RebindToSigned<D> di64;
    const auto one = hn::Set(di64, 1), top = hn::Set(di64, 32768), most = hn::Set(di64, INT64_MAX);
    aboveFrom = hn::IfThenElse(hn::Lt(low, top), hn::Sub(hn::ShiftLeft<47>(hn::Add(hn::Add(low, low), one)), one), most);
    end = hn::Max(end, one);
    insideBound = hn::IfThenElse(hn::Gt(end, top), most, hn::ShiftLeft<47>(hn::Sub(hn::Add(end, end), one)));
}

// The oscillator of a steady chunk, t / 32768, from |Q|.
HWY_INLINE V SteadyOscillator(hn::Vec<hn::RebindToSigned<D>> size) {
    const D d;
    const hn::RebindToSigned<D> di64;
    const hn::RebindToUnsigned<D> du64;
    const auto t = hn::ShiftRight<48>(hn::BitCast(du64, hn::Add(size, hn::Set(di64, int64_t{1} << 47))));   // below 2^64
    return hn::Mul(hn::ConvertTo(d, hn::BitCast(di64, t)), hn::Set(d, 1.0 / 32768.0));
}

// The steady pulse test on the word Q: o > w (`above`) and the edge (`onEdge`); size = |Q|.
HWY_INLINE void SteadyEdgeTest(hn::Vec<hn::RebindToUnsigned<D>> q, hn::Vec<hn::RebindToSigned<D>> aboveFrom,
                               hn::Vec<hn::RebindToSigned<D>> insideBound, M& above, M& onEdge,
                               hn::Vec<hn::RebindToSigned<D>>& size) {
    const D d;
    const hn::RebindToSigned<D> di64;
    size = hn::Abs(hn::BitCast(di64, q));
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
    // The second comparison under the first's mask: the conjunction for free.
    (void)d;
    above = M{_mm512_cmpgt_epi64_mask(size.raw, aboveFrom.raw)};
    onEdge = M{_mm512_mask_cmplt_epi64_mask(above.raw, size.raw, insideBound.raw)};
#else
    const auto aboveHeight = hn::Gt(size, aboveFrom);
    above = hn::RebindMask(d, aboveHeight);
    onEdge = hn::RebindMask(d, hn::And(aboveHeight, hn::Lt(size, insideBound)));
#endif
}

// The pulse on its edge, Single(Single(o - w) / 0.02), for o on the edge above w. For every
// positive single t, t / 0.02 and t * 50 are the same double (t * 50 is exact, and 0.02 lies so
// close to 1/50 that the quotient rounds to it; checked for every single up to 0.02), so the
// division is a multiplication of two singles, rounded to single: the same as that
// multiplication done in single (53 >= 2 * 24 + 2 bits, so rounding twice changes nothing), in
// lanes half as wide.
HWY_INLINE V EdgePulse(V osc, V w) {
    const D d;
    const hn::Rebind<float, D> df;
    return hn::PromoteTo(d, hn::Mul(hn::DemoteTo(df, hn::Sub(osc, w)), hn::Set(df, 50.0f)));
}

// The steady pulse tests of a batch of kGroups groups, a frame at a time: the phase words Q
// (less kSteadyPhaseOffset, see above), their steps and bounds, and the masks of the frame.
// Test(i) before group i's frame tests it, then advances its words by a frame.
//
// With AVX-512 two groups share a vector of 32-bit words: Q's low 39 bits are zero (so are the
// step's), and its top 32 bits Q32 carry it; |Q| = |Q32| 2^32 exactly, so |Q| > a holds for
// |Q32| > a >> 32 and |Q| < b for |Q32| < b >> 32 (b a multiple of 2^47, or INT64_MAX, which
// every |Q32| <= 2^31 - 2^7 stays below as INT32_MAX). One absolute value, two comparisons and
// one addition serve the pair (group 2k in the low half, 2k + 1 in the high half), and a lone
// last group leaves the high half never above. Elsewhere each group keeps its 64-bit words.
template <int kGroups>
struct TSteadyEdges {
    using DI64 = hn::RebindToSigned<D>;
    using DU64 = hn::RebindToUnsigned<D>;
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
    static constexpr int kPairs = (kGroups + 1) / 2;
    __m512i Q[kPairs], Step[kPairs], AboveFrom[kPairs], InsideBound[kPairs], Size[kPairs];
    __m512 Width[kPairs];   // the pulse widths w as singles
    __mmask16 Above[kPairs];
    uint32_t OnEdge[kPairs];   // the frame's edge mask, 16 bits

    HWY_INLINE TSteadyEdges() {
        for (int p = 0; p < kPairs; ++p) {
            Q[p] = Step[p] = InsideBound[p] = _mm512_setzero_si512();
            AboveFrom[p] = _mm512_set1_epi32(INT32_MAX);
            Width[p] = _mm512_setzero_ps();
        }
    }

    // Group i's words: q and step as 64-bit words, the bounds as SteadyEdgeBounds gives them,
    // and its widths (singles).
    HWY_INLINE void Set(int i, hn::Vec<DU64> q, hn::Vec<DU64> step, hn::Vec<DI64> aboveFrom, hn::Vec<DI64> insideBound,
                        V width) {
        const int p = i / 2;
        const __m256 w = _mm512_cvtpd_ps(width.raw);   // exact
        Width[p] = i % 2 == 0 ? _mm512_insertf32x8(Width[p], w, 0) : _mm512_insertf32x8(Width[p], w, 1);
        auto put = [&](__m512i& pair, __m512i words) {   // the top halves of the 64-bit words
            const __m256i top = _mm512_cvtepi64_epi32(_mm512_srai_epi64(words, 32));
            pair = i % 2 == 0 ? _mm512_inserti64x4(pair, top, 0) : _mm512_inserti64x4(pair, top, 1);
        };
        put(Q[p], q.raw);
        put(Step[p], step.raw);
        put(AboveFrom[p], aboveFrom.raw);
        put(InsideBound[p], insideBound.raw);
    }

    HWY_INLINE void Test(int i) {
        if (i % 2 != 0) return;   // tested with its pair's first group
        const int p = i / 2;
        Size[p] = _mm512_abs_epi32(Q[p]);
        Above[p] = _mm512_cmpgt_epi32_mask(Size[p], AboveFrom[p]);
        OnEdge[p] = _cvtmask16_u32(_mm512_mask_cmplt_epi32_mask(Above[p], Size[p], InsideBound[p]));
        Q[p] = _mm512_add_epi32(Q[p], Step[p]);
    }

    HWY_INLINE M AboveOf(int i) const {
        return M{i % 2 == 0 ? static_cast<__mmask8>(Above[i / 2]) : static_cast<__mmask8>(_kshiftri_mask16(Above[i / 2], 8))};
    }
    HWY_INLINE bool AnyEdge(int i) const { return ((OnEdge[i / 2] >> (8 * (i % 2))) & 0xFFu) != 0; }
    HWY_INLINE M OnEdgeOf(int i) const { return M{static_cast<__mmask8>(OnEdge[i / 2] >> (8 * (i % 2)))}; }

    // The pulse on the edge, Single(o - w) * 50 in single (see FilterStep), of group i's lanes,
    // for both groups of the pair in single lanes: the oscillator o = t / 32768 with
    // t = (|Q32| + 2^15) >> 16 is a single, and so t * 2^-15 - w with one rounding (a fused
    // multiply-add whose product is exact) is Single(o - w).
    HWY_INLINE V PulseOnEdge(int i) const {
        const int p = i / 2;
        const __m512i t = _mm512_srli_epi32(_mm512_add_epi32(Size[p], _mm512_set1_epi32(1 << 15)), 16);
        const __m512 diff = _mm512_fmsub_ps(_mm512_cvtepi32_ps(t), _mm512_set1_ps(0x1p-15f), Width[p]);
        const __m512 q = _mm512_mul_ps(diff, _mm512_set1_ps(50.0f));
        const __m256 half = i % 2 == 0 ? _mm512_castps512_ps256(q) : _mm512_extractf32x8_ps(q, 1);
        return V{_mm512_cvtps_pd(half)};
    }
#else
    hn::Vec<DU64> Q[kGroups], Step[kGroups];
    hn::Vec<DI64> AboveFrom[kGroups], InsideBound[kGroups], Size[kGroups];
    V Width[kGroups];
    M Above[kGroups], OnEdge[kGroups];

    HWY_INLINE void Set(int i, hn::Vec<DU64> q, hn::Vec<DU64> step, hn::Vec<DI64> aboveFrom, hn::Vec<DI64> insideBound,
                        V width) {
        Width[i] = width;
        Q[i] = q;
        Step[i] = step;
        AboveFrom[i] = aboveFrom;
        InsideBound[i] = insideBound;
    }

    HWY_INLINE void Test(int i) {
        SteadyEdgeTest(Q[i], AboveFrom[i], InsideBound[i], Above[i], OnEdge[i], Size[i]);
        Q[i] = hn::Add(Q[i], Step[i]);
    }

    HWY_INLINE M AboveOf(int i) const { return Above[i]; }
    HWY_INLINE bool AnyEdge(int i) const { return !hn::AllFalse(D(), OnEdge[i]); }
    HWY_INLINE M OnEdgeOf(int i) const { return OnEdge[i]; }
    HWY_INLINE V PulseOnEdge(int i) const { return EdgePulse(SteadyOscillator(Size[i]), Width[i]); }
#endif
};

// One attack-decay-release envelope of a group: the level moves to the target T by the
// fraction K of the distance each frame; T and K are those of each lane's stage.
struct TEnvelopeLanes {
    V Level, Target, Coef;
    V Sustain, DecayCoef, StageIn;
    M Attack;          // lanes still in attack
    M AttackIn;        // lanes that began the chunk in attack
    M Frozen;          // lanes with a stage value other than 0..2: the level holds
    bool AnyAttack, AnyFrozen;
    // Every step of the chunk rounds a value in SingleInRange's range, or +0 (InRangeSteps).
    bool StepsInRange;
};

// Whether every step of a chunk (at most 2^9 frames) that starts without a lane in attack rounds
// a value in SingleInRange's range or +0, lane by lane (frozen lanes aside, their steps are
// dropped). With the coefficient K in [0, 1] the level moves monotonically to the target T: each
// unrounded step lies between the level and T, and rounds to a single between them (both are
// singles). So a target of the level's sign, both at least 2^-126 in magnitude, bounds every
// step. A target of 0 lets the level fall by at most the factor 1 - K a step (the roundings take
// less than 2^-23 more each): |level| (1 - K)^512 >= 2^-100 keeps it above 2^-126 throughout. A
// level of 0 stays +0 (+0 and -0 alike step to +0 with a target of 0).
static_assert(kChunkFrames <= 512, "InRangeSteps bounds the fall over 2^9 frames");
HWY_INLINE bool InRangeSteps(const TEnvelopeLanes& e) {
    const D d;
    if (e.AnyAttack) return false;
    const V zero = hn::Zero(d), one = hn::Set(d, 1.0), smallest = hn::Set(d, 0x1p-126);
    const V level = hn::Abs(e.Level), target = hn::Abs(e.Target);
    M ok = hn::And(hn::Ge(e.Coef, zero), hn::Le(e.Coef, one));
    ok = hn::And(ok, hn::And(hn::Le(level, hn::Set(d, 1e30)), hn::Le(target, hn::Set(d, 1e30))));
    const M bounded = hn::And(hn::And(hn::Ge(level, smallest), hn::Ge(target, smallest)),
                              hn::Gt(hn::Mul(e.Level, e.Target), zero));   // the same sign
    V fall = hn::Sub(one, e.Coef);
    for (int i = 0; i < 9; ++i) fall = hn::Mul(fall, fall);
    const M decays = hn::And(hn::Eq(e.Target, zero),
                             hn::Or(hn::Eq(e.Level, zero), hn::Ge(hn::Mul(level, fall), hn::Set(d, 0x1p-100))));
    ok = hn::And(ok, hn::Or(bounded, decays));
    return hn::AllTrue(d, hn::Or(ok, e.Frozen));
}

HWY_INLINE TEnvelopeLanes LoadEnvelope(const TVoiceLanes& ln, size_t base, int level, int stage,
                                       int attack, int decay, int release, int sustain) {
    const D d;
    auto row = [&](int f) { return hn::Load(d, &ln.Real[f][base]); };
    TEnvelopeLanes e;
    e.Level = row(level);
    e.StageIn = row(stage);
    e.Sustain = row(sustain);
    e.DecayCoef = row(decay);
    const M inAttack = hn::Eq(e.StageIn, hn::Zero(d));
    const M inDecay = hn::Eq(e.StageIn, hn::Set(d, 1.0));
    const M inRelease = hn::Eq(e.StageIn, hn::Set(d, 2.0));
    e.Target = hn::IfThenElse(inAttack, hn::Set(d, 1.0), hn::IfThenElseZero(inDecay, e.Sustain));
    e.Coef = hn::IfThenElse(inAttack, row(attack),
                            hn::IfThenElse(inDecay, e.DecayCoef, hn::IfThenElseZero(inRelease, row(release))));
    e.Attack = e.AttackIn = inAttack;
    e.Frozen = hn::Not(hn::Or(inAttack, hn::Or(inDecay, inRelease)));
    e.AnyAttack = !hn::AllFalse(d, inAttack);
    e.AnyFrozen = !hn::AllFalse(d, e.Frozen);
    e.StepsInRange = InRangeSteps(e);
    return e;
}

HWY_INLINE void StoreEnvelope(const TEnvelopeLanes& e, TVoiceLanes& ln, size_t base, int level, int stage) {
    const D d;
    hn::Store(e.Level, d, &ln.Real[level][base]);
    // Lanes that left the attack in this chunk are now in decay.
    hn::Store(hn::IfThenElse(hn::AndNot(e.Attack, e.AttackIn), hn::Set(d, 1.0), e.StageIn), d,
              &ln.Real[stage][base]);
}

// level = (target - level) * coefficient + level, then the hand-over from attack to decay at 0.9.
// kNoFrozen: the caller knows that no lane is frozen.
template <bool kNoFrozen = false>
HWY_INLINE void StepEnvelope(TEnvelopeLanes& e) {
    const D d;
    const V step = hn::Add(hn::Mul(hn::Sub(e.Target, e.Level), e.Coef), e.Level);
    V next;
    if (e.StepsInRange) {
        next = SingleInRange(step);
    } else {
        next = Single(step);
    }
    e.Level = !kNoFrozen && e.AnyFrozen ? hn::IfThenElse(e.Frozen, e.Level, next) : next;
    if (e.AnyAttack) {
        const M reached = hn::And(e.Attack, hn::Ge(e.Level, hn::Set(d, 0.9)));
        if (HWY_UNLIKELY(!hn::AllFalse(d, reached))) {
            e.Target = hn::IfThenElse(reached, e.Sustain, e.Target);
            e.Coef = hn::IfThenElse(reached, e.DecayCoef, e.Coef);
            e.Attack = hn::AndNot(reached, e.Attack);
            e.AnyAttack = !hn::AllFalse(d, e.Attack);
        }
    }
}

// One group of lanes: its patch values and running state as vectors, and one frame of the
// exact renderer's arithmetic.
//
// kLfo false: every lane has all four LFO depths zero. Then the LFO terms cannot change the
// pulse width (its sum ends in + 0.5, never -0, and x + +-0 = x for x != -0), and they change
// the cutoff only where the envelope term is -0; such a frame is recomputed in full from the
// LFO phases, which are otherwise advanced once at the end of the chunk.
template <bool kLfo>
struct TGroupLanes {
    using DU = hn::Rebind<uint32_t, D>;
    using DI = hn::Rebind<int32_t, D>;
    using VU = hn::Vec<DU>;
    using VI = hn::Vec<DI>;
    using DU64 = hn::RebindToUnsigned<D>;
    using VU64 = hn::Vec<DU64>;
    using DI64 = hn::RebindToSigned<D>;
    using VI64 = hn::Vec<DI64>;
    static constexpr size_t N = hn::MaxLanes(D());

    V PwDepth, PwLfo1, PwLfo2, CutDepth, CutLfo1, CutLfo2, Volume, Pan, PanRight;
    V Feedback, Smoothing, Bound, Limit, NegLimit;
    M Divides, DividesByPositive, AmpReleasing, Ended;
    bool AnyDivide, AnyReleasing;
    // Every releasing lane's coefficient lies in [0, 1]: its level then moves monotonically
    // toward 0 (each step lands between the level and 0, both singles), so it falls below 1e-5
    // in some frame of the chunk exactly when it is below after the last one (or never was
    // at or above: a level below 0 rises to 0 and stays below 1e-5 throughout).
    bool ReleaseTestedAtEnd;
    TEnvelopeLanes Amp, Pw, Cut;
    V FilterPos, FilterVel, Smooth;
    VU Lfo1Phase, Lfo2Phase, Lfo1Step, Lfo2Step;
    // The oscillator: its phase and increment at the start of the chunk, and in 64-bit lanes
    // the low 24 bits of the running phase at the top (bits 8..23, the waveform phase, are
    // bits 48..63), so that the triangle needs no masking; in steady chunks the word Q, less
    // kSteadyPhaseOffset (EnterSteady).
    VU OscPhaseStart, OscStepNarrow;
    VU64 OscPhase, OscStep;
    // Steady chunks: the triangle heights t (0..32768, the triangle times 32768) with o > w
    // are those above the edge's low height, and those on the pulse's edge lie below its end
    // as well; as bounds on |Q| (see kSteadyPhaseOffset).
    VI64 EdgeAboveFrom, EdgeInsideBound;
    // Envelopes whose next step leaves every lane's level as it is: they hold for the chunk.
    // Without LFOs a held pulse-width envelope fixes w and the filter input away from the
    // edges, and a held cutoff envelope fixes c.
    bool AmpHeld, PwHeld, CutHeld;
    V HeldWidth, HeldInputLow, HeldInputHigh, HeldCutoff;

    HWY_INLINE void Load(const TVoiceLanes& ln, size_t base) {
        const D d;
        const DU du;
        auto row = [&](int f) { return hn::Load(d, &ln.Real[f][base]); };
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
        NegLimit = hn::Neg(Limit);
        // Normalisation after the clip: y / limit where 0 < limit < 3, 0 where limit <= 0.
        Divides = hn::Lt(Limit, hn::Set(d, 3.0));
        DividesByPositive = hn::And(Divides, hn::Gt(Limit, hn::Zero(d)));
        AnyDivide = !hn::AllFalse(d, Divides);
        Amp = LoadEnvelope(ln, base, kAmpLevel, kAmpStage, kAmpAttack, kAmpDecay, kAmpRelease, kAmpSustain);
        Pw = LoadEnvelope(ln, base, kPwLevel, kPwStage, kPwAttack, kPwDecay, kPwRelease, kPwSustain);
        Cut = LoadEnvelope(ln, base, kCutLevel, kCutStage, kCutAttack, kCutDecay, kCutRelease, kCutSustain);
        AmpReleasing = hn::Eq(Amp.StageIn, hn::Set(d, 2.0));
        AnyReleasing = !hn::AllFalse(d, AmpReleasing);
        ReleaseTestedAtEnd = hn::AllFalse(
            d, hn::And(AmpReleasing, hn::Not(hn::And(hn::Ge(Amp.Coef, hn::Zero(d)), hn::Le(Amp.Coef, hn::Set(d, 1.0))))));
        Ended = hn::Ne(row(kEnded), hn::Zero(d));
        FilterPos = row(kFilterPos);
        FilterVel = row(kFilterVel);
        Smooth = row(kSmoothState);
        const DU64 du64;
        OscPhaseStart = hn::Load(du, &ln.Phase[kOscPhase][base]);
        OscStepNarrow = hn::Load(du, &ln.Step[kOscPhase][base]);
        OscPhase = hn::ShiftLeft<40>(hn::PromoteTo(du64, OscPhaseStart));
        OscStep = hn::ShiftLeft<40>(hn::PromoteTo(du64, OscStepNarrow));
        Lfo1Phase = hn::Load(du, &ln.Phase[kLfo1Phase][base]);
        Lfo2Phase = hn::Load(du, &ln.Phase[kLfo2Phase][base]);
        Lfo1Step = hn::Load(du, &ln.Step[kLfo1Phase][base]);
        Lfo2Step = hn::Load(du, &ln.Step[kLfo2Phase][base]);

        AmpHeld = Holds(Amp);
        if (AmpHeld && AnyReleasing) {   // the same test at every frame of the chunk (at least one)
            Ended = hn::Or(Ended, hn::And(AmpReleasing, hn::Lt(Amp.Level, hn::Set(d, 1e-5))));
        }
        PwHeld = Holds(Pw);
        CutHeld = Holds(Cut);
        if (!kLfo && PwHeld) {
            const V one = hn::Set(d, 1.0), half = hn::Set(d, 0.5);
            HeldWidth = ClampUnit(Single(hn::Add(hn::Mul(hn::Sub(Pw.Level, half), PwDepth), half)));
            HeldInputLow = Single(hn::Sub(hn::Add(hn::Zero(d), HeldWidth), one));
            HeldInputHigh = Single(hn::Sub(hn::Add(one, HeldWidth), one));
            VI64 low, end;
            EdgeHeights(HeldWidth, low, end);
            SteadyEdgeBounds(low, end, EdgeAboveFrom, EdgeInsideBound);
        }
        if (!kLfo && CutHeld) {
            // A cutoff of -0 needs the LFO terms frame by frame (see above).
            const hn::RebindToUnsigned<D> du64;
            HeldCutoff = Single(hn::Mul(Cut.Level, CutDepth));
            const M negativeZero =
                hn::RebindMask(d, hn::Eq(hn::BitCast(du64, HeldCutoff), hn::Set(du64, 0x8000000000000000ull)));
            CutHeld = hn::AllFalse(d, negativeZero);
            HeldCutoff = ClampUnit(HeldCutoff);
        }
    }

    // Before the frames of a steady chunk: the running phase becomes the word Q of group i of
    // the steady tests.
    template <class Edges>
    HWY_INLINE void EnterSteady(Edges& edges, int i) const {
        edges.Set(i, hn::Sub(OscPhase, hn::Set(DU64(), kSteadyPhaseOffset)), OscStep, EdgeAboveFrom, EdgeInsideBound,
                  HeldWidth);
    }

    // True when one step leaves every level of the envelope bit for bit as it is; as nothing
    // else changes during the chunk (no lane in attack), every later step would too.
    static HWY_INLINE bool Holds(const TEnvelopeLanes& e) {
        const D d;
        const hn::RebindToUnsigned<D> du64;
        if (e.AnyAttack) return false;
        V next = Single(hn::Add(hn::Mul(hn::Sub(e.Target, e.Level), e.Coef), e.Level));
        if (e.AnyFrozen) next = hn::IfThenElse(e.Frozen, e.Level, next);
        return hn::AllTrue(d, hn::RebindMask(d, hn::Eq(hn::BitCast(du64, next), hn::BitCast(du64, e.Level))));
    }

    // Advances the LFO phases that kLfo false left standing, then stores the running state.
    HWY_INLINE void Store(TVoiceLanes& ln, size_t base, int32_t frames) {
        const D d;
        const DU du;
        if constexpr (!kLfo) {
            const auto n = hn::Set(du, static_cast<uint32_t>(frames));
            Lfo1Phase = hn::Add(Lfo1Phase, hn::Mul(Lfo1Step, n));
            Lfo2Phase = hn::Add(Lfo2Phase, hn::Mul(Lfo2Step, n));
        }
        if (AnyReleasing && !AmpHeld && ReleaseTestedAtEnd) {
            Ended = hn::Or(Ended, hn::And(AmpReleasing, hn::Lt(Amp.Level, hn::Set(d, 1e-5))));
        }
        StoreEnvelope(Amp, ln, base, kAmpLevel, kAmpStage);
        StoreEnvelope(Pw, ln, base, kPwLevel, kPwStage);
        StoreEnvelope(Cut, ln, base, kCutLevel, kCutStage);
        hn::Store(hn::IfThenElseZero(Ended, hn::Set(d, 1.0)), d, &ln.Real[kEnded][base]);
        hn::Store(FilterPos, d, &ln.Real[kFilterPos][base]);
        hn::Store(FilterVel, d, &ln.Real[kFilterVel][base]);
        hn::Store(Smooth, d, &ln.Real[kSmoothState][base]);
        hn::Store(hn::Add(OscPhaseStart, hn::Mul(OscStepNarrow, hn::Set(du, static_cast<uint32_t>(frames)))), du,
                  &ln.Phase[kOscPhase][base]);
        hn::Store(Lfo1Phase, du, &ln.Phase[kLfo1Phase][base]);
        hn::Store(Lfo2Phase, du, &ln.Phase[kLfo2Phase][base]);
    }

    // LFO value (-0.5 .. 0.5) of an accumulator.
    static HWY_INLINE V Lfo(VU phase) {
        const D d;
        return hn::Sub(hn::Mul(TriangleTimes32768(phase), hn::Set(d, 1.0 / 32768.0)), hn::Set(d, 0.5));
    }

    // The cutoff with its LFO terms.
    HWY_INLINE V CutoffWithLfo(V l1, V l2) const {
        return Single(hn::Add(hn::Add(hn::Mul(Cut.Level, CutDepth), hn::Mul(l1, CutLfo1)), hn::Mul(l2, CutLfo2)));
    }

    // The common shape of a chunk, which Frame<true> renders without the tests for the rest:
    // no LFO, pulse width and cutoff held, no normalisation after the clip, no frozen
    // amplitude lane.
    HWY_INLINE bool Steady() const { return !kLfo && PwHeld && CutHeld && !AnyDivide && !Amp.AnyFrozen; }

    // For a steady chunk: whether every sample of the chunk is known to lie inside the bound,
    // so that no frame needs to test it. With a smoothing coefficient in [0, 1] and a clip
    // limit of 3, each smoother step lands between its last value and y, |y| <= 3; with
    // amplitude coefficients in [0, 1], each step lands between the level and its target (1
    // in attack, the sustain after it, 0 in release). Rounding keeps both inside, as the ends
    // are singles. So |a| <= (max(|S|, 3) + 0.5) * max(|A|, 1, |sustain|) * |Volume| * 65000,
    // give or take the roundings. A filter that ran off to infinity makes the smoother, and
    // then a, not a number: its samples are 0, and so is the low half of the 64-bit
    // conversion of not-a-number, which is all that the sums keep. So only where samples are
    // 64-bit.
    HWY_INLINE bool SamplesBounded() const {
#if HWY_TARGET != HWY_AVX3 && HWY_TARGET != HWY_AVX3_DL
        return false;
#endif
        const D d;
        const V zero = hn::Zero(d), one = hn::Set(d, 1.0);
        auto unit = [&](V k) { return hn::And(hn::Ge(k, zero), hn::Le(k, one)); };
        M ok = hn::And(unit(Smoothing), hn::Le(Limit, hn::Set(d, 3.0)));
        ok = hn::And(ok, hn::And(unit(Amp.Coef), unit(Amp.DecayCoef)));
        const V smooth = hn::Max(hn::Abs(Smooth), hn::Set(d, 3.0));
        const V level = hn::Max(hn::Max(hn::Abs(Amp.Level), one), hn::Abs(Amp.Sustain));
        const V most = hn::Mul(hn::Mul(hn::Mul(hn::Add(smooth, hn::Set(d, 0.5)), level), hn::Abs(Volume)),
                               hn::Set(d, 65000.0 * (1.0 + 0x1p-20)));
        ok = hn::And(ok, hn::Lt(most, Bound));
        return hn::AllTrue(d, ok);
    }

    // A frame in two steps. FilterStep renders frame s of the chunk (0-based) up to the filter
    // and advances what only that part reads (phases, pulse-width and cutoff envelopes); it
    // returns the filter's position. OutputStep takes that position through the clip, the
    // smoother and the amplitude to the samples (the left lanes in `left`, the right lanes in
    // `right`) and steps the amplitude envelope. Neither reads what the other writes, so a
    // chunk may run all its filter steps before its output steps. kSteady: Steady() holds,
    // and `edges` has tested this frame of the group (its i-th); kBounded: SamplesBounded() too.
    template <bool kSteady, class Edges>
    HWY_INLINE V FilterStep(int32_t s, const Edges& edges, int i) {
        const D d;
        const DU du;
        const hn::RebindToUnsigned<D> du64;
        const V one = hn::Set(d, 1.0), half = hn::Set(d, 0.5);

        // 1-3. Waveforms, pulse width and cutoff, each clamped to [0, 1] (not-a-number -> 0).
        V w, c;
        if (kSteady || (!kLfo && PwHeld)) {
            w = HeldWidth;
        } else {
            V wSum = hn::Add(hn::Mul(hn::Sub(Pw.Level, half), PwDepth), half);
            if constexpr (kLfo) wSum = hn::Add(hn::Add(wSum, hn::Mul(Lfo(Lfo1Phase), PwLfo1)), hn::Mul(Lfo(Lfo2Phase), PwLfo2));
            w = ClampUnit(Single(wSum));
        }
        if (kSteady || (!kLfo && CutHeld)) {
            c = HeldCutoff;
        } else if constexpr (kLfo) {
            c = ClampUnit(CutoffWithLfo(Lfo(Lfo1Phase), Lfo(Lfo2Phase)));
        } else {
            c = Single(hn::Mul(Cut.Level, CutDepth));
            const M negativeZero =
                hn::RebindMask(d, hn::Eq(hn::BitCast(du64, c), hn::Set(du64, 0x8000000000000000ull)));
            if (HWY_UNLIKELY(!hn::AllFalse(d, negativeZero))) {
                const auto at = hn::Set(du, static_cast<uint32_t>(s));
                c = CutoffWithLfo(Lfo(hn::Add(Lfo1Phase, hn::Mul(Lfo1Step, at))),
                                  Lfo(hn::Add(Lfo2Phase, hn::Mul(Lfo2Step, at))));
            }
            c = ClampUnit(c);
        }

        // 4-5. Pulse with linear edges 0.02 wide, and the filter input x = q + w - 1. Away from
        // the edges q is 0 or 1; whether Single(o - w) reaches 0.02 is decided on the unrounded
        // difference (kEdge), and only an edge lane rounds it and forms q.
        // A steady chunk compares its phase word with bounds from the edge heights of its width.
        M above, onEdge;
        V osc;
        bool anyEdge;
        if constexpr (kSteady) {
            above = edges.AboveOf(i);
            anyEdge = edges.AnyEdge(i);
        } else {
            (void)edges;
            (void)i;
            osc = TriangleFromWide(hn::ShiftRight<40>(OscPhase));
            above = hn::Gt(osc, w);
            const V diff = hn::Sub(osc, w);
            onEdge = hn::And(above, kEdge.TieReaches ? hn::Lt(diff, hn::Set(d, kEdge.Midpoint))
                                                     : hn::Le(diff, hn::Set(d, kEdge.Midpoint)));
            anyEdge = !hn::AllFalse(d, onEdge);
        }
        V x;
        if (kSteady || (!kLfo && PwHeld)) {
            x = hn::IfThenElse(above, HeldInputHigh, HeldInputLow);
        } else {
            x = SingleInRange(hn::Sub(hn::Add(hn::IfThenElseZero(above, one), w), one));   // see below
        }
        if (HWY_UNLIKELY(anyEdge)) {
            V q;
            if constexpr (kSteady) {
                onEdge = edges.OnEdgeOf(i);
                q = edges.PulseOnEdge(i);
            } else {
                q = EdgePulse(osc, w);
            }
            x = hn::IfThenElse(onEdge, SingleInRange(hn::Sub(hn::Add(q, w), one)), x);
        }
        // The input's rounding stays in SingleInRange's range: with q and w in [0, 1] (q a
        // little above 1 at most), s = q + w lies in [0, 2.1], and s - 1 is +0 where s is 1 and
        // at least 2^-53 in magnitude elsewhere (the spacing of the doubles next to 1).

        // 6. The two-pole filter.
        FilterVel = Single(hn::Add(hn::Mul(hn::Sub(x, FilterPos), c), FilterVel));
        FilterPos = Single(hn::Mul(hn::Add(FilterPos, FilterVel), Feedback));

        // 11. Phases, modulo 2^32 (a steady chunk's are the edges' words).
        if constexpr (!kSteady) OscPhase = hn::Add(OscPhase, OscStep);
        if constexpr (kLfo) {
            Lfo1Phase = hn::Add(Lfo1Phase, Lfo1Step);
            Lfo2Phase = hn::Add(Lfo2Phase, Lfo2Step);
        }

        // 12. The pulse-width and cutoff envelopes (a held one would step to the level it has).
        if (!kSteady && !PwHeld) StepEnvelope(Pw);
        if (!kSteady && !CutHeld) StepEnvelope(Cut);
        return FilterPos;
    }

    template <bool kSteady, bool kBounded>
    HWY_INLINE void OutputStep(V position, VS& left, VS& right) {
        const D d;
        const DS ds;
        const V zero = hn::Zero(d), half = hn::Set(d, 0.5);

        // 7. Clip a copy, normalise where Drive shrank the limit (bounded: Steady and
        // SamplesBounded leave only limits of 3).
        V y = kBounded ? ClipToPositiveLimit(position, Limit, NegLimit) : ClipToLimit(position, Limit, NegLimit);
        if (!kSteady && HWY_UNLIKELY(AnyDivide)) {
            y = hn::IfThenElse(DividesByPositive, Single(hn::Div(y, Limit)), y);
            y = hn::IfThenElse(hn::AndNot(DividesByPositive, Divides), zero, y);
        }

        // 8-9. Smoother, amplitude.
        Smooth = Single(hn::Add(hn::Mul(hn::Sub(y, Smooth), Smoothing), Smooth));
        const V amplitude = hn::Mul(hn::Mul(hn::Mul(hn::Sub(Smooth, half), Amp.Level), Volume), hn::Set(d, 65000.0));
        const V a = SingleInRange(amplitude);

        // 10. Pan and truncation. Inside the bound both products are below 32768 in magnitude,
        // so truncation to 32 bits is the sample; otherwise each lane goes the scalar way, with
        // a rounded exactly. An a inside the bound that was outside SingleInRange's range is
        // below 2^-126 (or zero), and its products truncate to 0 however it was rounded, as
        // the bound is 0 for a pan beyond 2^20 (SampleBound); an a that is not a number is
        // outside the bound, or (kBounded) gives samples of 0 either way.
        const V l = hn::Mul(a, Pan);
        const V r = hn::Mul(PanRight, a);
        if (kBounded || HWY_LIKELY(hn::AllTrue(d, hn::Lt(hn::Abs(a), Bound)))) {
            left = TruncateSmall(l);
            right = TruncateSmall(r);
        } else {
            alignas(64) double lv[N], rv[N];
            alignas(64) hn::TFromD<DS> li[N], ri[N];
            const V exact = Single(amplitude);
            hn::Store(hn::Mul(exact, Pan), d, lv);
            hn::Store(hn::Mul(PanRight, exact), d, rv);
            for (size_t i = 0; i < N; ++i) {
                li[i] = TruncToSample(lv[i]);
                ri[i] = TruncToSample(rv[i]);
            }
            left = hn::Load(ds, li);
            right = hn::Load(ds, ri);
        }

        // 12. The amplitude envelope; the end of its release marks the voice silent.
        if (!AmpHeld) StepEnvelope<kSteady>(Amp);
        if (AnyReleasing && !AmpHeld && !ReleaseTestedAtEnd) {
            Ended = hn::Or(Ended, hn::And(AmpReleasing, hn::Lt(Amp.Level, hn::Set(d, 1e-5))));
        }
    }
};

// Adds one frame's samples of a batch of groups (the left lanes, then the right lanes) into slot;
// the chunk's first batch (`fresh`) stores them there instead.
HWY_INLINE void AddFrameSums(VS left, VS right, int32_t* HWY_RESTRICT slot, bool fresh) {
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
    // The 64-bit sums narrowed: their low 32 bits (the 32-bit sums), the left lanes' then the
    // right lanes', picked from both in one permutation.
    const __m512i lowHalves = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i both = _mm512_permutex2var_epi32(left.raw, lowHalves, right.raw);
    _mm512_store_si512(slot, fresh ? both : _mm512_add_epi32(_mm512_load_si512(slot), both));
#elif HWY_TARGET == HWY_SCALAR
    constexpr size_t N = hn::MaxLanes(D());
    const DS di;
    hn::Store(fresh ? left : hn::Add(hn::Load(di, slot), left), di, slot);
    hn::Store(fresh ? right : hn::Add(hn::Load(di, slot + N), right), di, slot + N);
#else
    const hn::Repartition<int32_t, D> dacc;
    const auto both = hn::Combine(dacc, right, left);
    hn::Store(fresh ? both : hn::Add(hn::Load(dacc, slot), both), dacc, slot);
#endif
}

// Renders `frames` frames of kGroups groups side by side (their lanes start at bases[i]) and
// adds their samples into acc (per frame: the left lanes, then the right lanes).
template <bool kSteady, bool kBounded, bool kLfo, int kGroups>
HWY_INLINE void RenderGroupFrames(TGroupLanes<kLfo> (&group)[kGroups], int32_t frames, int32_t* HWY_RESTRICT acc,
                                  bool fresh) {
    constexpr size_t N = TGroupLanes<kLfo>::N;
    TSteadyEdges<kGroups> edges;
    if constexpr (kSteady) {
        for (int i = 0; i < kGroups; ++i) group[i].EnterSteady(edges, i);
    }
    RunPasses<kGroups, V>(
        frames,
        [&](int i, int32_t s) {
            if constexpr (kSteady) edges.Test(i);
            return group[i].template FilterStep<kSteady>(s, edges, i);
        },
        [&](int32_t s, const V* positions) {
            VS left, right;
            group[0].template OutputStep<kSteady, kBounded>(positions[0], left, right);
            for (int i = 1; i < kGroups; ++i) {
                VS l, r;
                group[i].template OutputStep<kSteady, kBounded>(positions[i], l, r);
                left = hn::Add(left, l);
                right = hn::Add(right, r);
            }
            AddFrameSums(left, right, acc + static_cast<size_t>(s) * 2 * N, fresh);
        });
}

template <bool kLfo, int kGroups>
HWY_NOINLINE void RenderGroupsChunk(TVoiceLanes& ln, const size_t* bases, int32_t frames, int32_t* HWY_RESTRICT acc,
                                    bool fresh) {
    using G = TGroupLanes<kLfo>;
    G group[kGroups];   // every member that a chunk reads is loaded below
    bool steady = true, bounded = true;
    for (int i = 0; i < kGroups; ++i) {
        group[i].Load(ln, bases[i]);
        steady = steady && group[i].Steady();
        bounded = bounded && steady && group[i].SamplesBounded();
    }
    if (bounded) {
        RenderGroupFrames<true, true>(group, frames, acc, fresh);
    } else if (steady) {
        RenderGroupFrames<true, false>(group, frames, acc, fresh);
    } else {
        RenderGroupFrames<false, false>(group, frames, acc, fresh);
    }
    for (int i = 0; i < kGroups; ++i) group[i].Store(ln, bases[i], frames);
}

// True when some lane of the group has an LFO depth that is not zero.
HWY_INLINE bool GroupUsesLfo(const TVoiceLanes& ln, size_t base) {
    const D d;
    const V zero = hn::Zero(d);
    M any = hn::Ne(hn::Load(d, &ln.Real[kPwLfo1][base]), zero);
    any = hn::Or(any, hn::Ne(hn::Load(d, &ln.Real[kPwLfo2][base]), zero));
    any = hn::Or(any, hn::Ne(hn::Load(d, &ln.Real[kCutLfo1][base]), zero));
    any = hn::Or(any, hn::Ne(hn::Load(d, &ln.Real[kCutLfo2][base]), zero));
    return !hn::AllFalse(d, any);
}

struct TChunk {
    template <bool kLfo, int kGroups>
    static void Run(TVoiceLanes& ln, const size_t* bases, int32_t n, int32_t* acc, bool fresh) {
        RenderGroupsChunk<kLfo, kGroups>(ln, bases, n, acc, fresh);
    }
};

// Renders groups [firstGroup, endGroup) (at least one) for n frames into acc in lane form: the
// first batch stores its sums, the others add theirs. A batch takes the LFO terms when any of
// its groups needs them (the full formula is exact for every lane).
void RenderBatches(TVoiceLanes& ln, int32_t firstGroup, int32_t endGroup, int32_t n, int32_t* acc) {
    constexpr size_t N = hn::MaxLanes(D());
    bool fresh = true;
    ForEachBatch(firstGroup, endGroup, [&](int32_t first, int count) {
        size_t bases[kBatchGroups];
        bool lfo = false;
        for (int i = 0; i < count; ++i) {
            bases[i] = static_cast<size_t>(first + i) * N;
            lfo = lfo || GroupUsesLfo(ln, bases[i]);
        }
        const size_t* batchBases = bases;
        RunBatch<TChunk>(count, lfo, ln, batchBases, n, acc, fresh);
        fresh = false;
    });
}

// Adds the lanes of each frame of acc into sums[(start + k) & mask].
void AddLaneSums(const int32_t* acc, int32_t frames, int32_t (*sums)[2], uint32_t start, uint32_t mask) {
    constexpr size_t N = hn::MaxLanes(D());
    int32_t k = 0;
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
    // Eight frames at a time whose slots do not wrap: the eight rows (eight left lanes, eight
    // right lanes each) are added in a transposing tree, 128-bit blocks L0-3, L4-7, R0-3, R4-7.
    for (; k + 8 <= frames; k += 8) {
        const uint32_t first = (start + static_cast<uint32_t>(k)) & mask;
        if (first + 8 > mask + 1) break;   // the rest goes the scalar way
        __m512i row[8];
        for (int i = 0; i < 8; ++i) row[i] = _mm512_load_si512(acc + static_cast<size_t>(k + i) * 2 * N);
        __m512i pair[4];   // per block: halves of the block's sum of rows 2i and 2i + 1, interleaved
        for (int i = 0; i < 4; ++i) {
            pair[i] = _mm512_add_epi32(_mm512_unpacklo_epi32(row[2 * i], row[2 * i + 1]),
                                       _mm512_unpackhi_epi32(row[2 * i], row[2 * i + 1]));
        }
        // Per block: the block's sum for rows 0-3 (and 4-7).
        const __m512i low = _mm512_add_epi32(_mm512_unpacklo_epi64(pair[0], pair[1]), _mm512_unpackhi_epi64(pair[0], pair[1]));
        const __m512i high = _mm512_add_epi32(_mm512_unpacklo_epi64(pair[2], pair[3]), _mm512_unpackhi_epi64(pair[2], pair[3]));
        // Left and right sums: rows 0-3 left, rows 0-3 right, rows 4-7 left, rows 4-7 right.
        const __m512i sums4 = _mm512_add_epi32(_mm512_shuffle_i32x4(low, high, 0x88), _mm512_shuffle_i32x4(low, high, 0xDD));
        const __m512i frame = _mm512_permutexvar_epi32(
            _mm512_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15), sums4);
        int32_t* out = sums[first];
        _mm512_storeu_si512(out, _mm512_add_epi32(_mm512_loadu_si512(out), frame));
    }
#endif
    for (; k < frames; ++k) {
        const int32_t* slot = acc + static_cast<size_t>(k) * 2 * N;
        int32_t left = 0, right = 0;
        for (size_t i = 0; i < N; ++i) {
            left += slot[i];
            right += slot[N + i];
        }
        int32_t* out = sums[(start + static_cast<uint32_t>(k)) & mask];
        out[0] += left;
        out[1] += right;
    }
}

void RingToSamplesImpl(const int32_t (*ring)[2], uint32_t start, uint32_t mask, int32_t frames, double gain,
                       int16_t* out) {
    int32_t k = 0;
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
    // Four frames at a time whose slots do not wrap. A sum times the gain is exact in double; the
    // conversion gives the truncated 64-bit integer, and for a product that is not a number or
    // beyond the 64-bit range the value 2^63, whose low 16 bits are 0 as TruncToSample's sample.
    const __m512d g = _mm512_set1_pd(gain);
    for (; k + 4 <= frames; k += 4) {
        const uint32_t first = (start + static_cast<uint32_t>(k)) & mask;
        if (first + 4 > mask + 1) break;
        const __m512d product = _mm512_mul_pd(_mm512_cvtepi32_pd(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(ring[first]))), g);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * k), _mm512_cvtepi64_epi16(_mm512_cvttpd_epi64(product)));
    }
#endif
    RingToSamplesOneByOne(ring, start + static_cast<uint32_t>(k), mask, frames - k, gain, out + 2 * k);
}

int32_t LaneCountImpl() { return static_cast<int32_t>(hn::Lanes(D())); }

void EdgeHeightsImpl(const double* widths, int32_t count, int64_t* low, int64_t* end) {
    const D d;
    const hn::RebindToSigned<D> di64;
    constexpr size_t N = hn::MaxLanes(D());
    for (int32_t i = 0; i < count; i += static_cast<int32_t>(N)) {
        alignas(64) double w[N];
        alignas(64) int64_t l[N], e[N];
        for (size_t j = 0; j < N; ++j) w[j] = widths[std::min<int32_t>(i + static_cast<int32_t>(j), count - 1)];
        hn::Vec<hn::RebindToSigned<D>> lv, ev;
        EdgeHeights(hn::Load(d, w), lv, ev);
        hn::Store(lv, di64, l);
        hn::Store(ev, di64, e);
        for (size_t j = 0; j < N && i + static_cast<int32_t>(j) < count; ++j) {
            low[i + static_cast<int32_t>(j)] = l[j];
            end[i + static_cast<int32_t>(j)] = e[j];
        }
    }
}

void SteadyEdgesImpl(int64_t low, int64_t end, double width, const uint32_t* phases, int32_t count, uint8_t* flags,
                     double* pulses) {
    const D d;
    const hn::RebindToSigned<D> di64;
    const hn::RebindToUnsigned<D> du64;
    constexpr int32_t N = static_cast<int32_t>(hn::MaxLanes(D()));
    hn::Vec<hn::RebindToSigned<D>> aboveFrom, insideBound;
    SteadyEdgeBounds(hn::Set(di64, low), hn::Set(di64, end), aboveFrom, insideBound);
    // Two groups side by side, as a batch has them; each word steps a frame before it is tested.
    constexpr uint32_t kStep = 0x9E3779B9u;
    const auto step = hn::Set(du64, static_cast<uint64_t>(kStep) << 40);
    for (int32_t i = 0; i < count; i += 2 * N) {
        TSteadyEdges<2> edges;
        for (int g = 0; g < 2; ++g) {
            alignas(64) uint64_t q[N];
            for (int32_t j = 0; j < N; ++j) {
                const uint32_t phase = phases[std::min(i + g * N + j, count - 1)] - kStep;
                q[j] = (static_cast<uint64_t>(phase) << 40) - kSteadyPhaseOffset;
            }
            edges.Set(g, hn::Load(du64, q), step, aboveFrom, insideBound, hn::Set(d, width));
        }
        for (int g = 0; g < 2; ++g) edges.Test(g);
        for (int g = 0; g < 2; ++g) edges.Test(g);
        for (int g = 0; g < 2; ++g) {
            alignas(64) double a[N], e[N], o[N];
            hn::Store(hn::IfThenElseZero(edges.AboveOf(g), hn::Set(d, 1.0)), d, a);
            hn::Store(hn::IfThenElseZero(edges.OnEdgeOf(g), hn::Set(d, 2.0)), d, e);
            hn::Store(edges.PulseOnEdge(g), d, o);
            const bool any = edges.AnyEdge(g);
            for (int32_t j = 0; j < N && i + g * N + j < count; ++j) {
                flags[i + g * N + j] = static_cast<uint8_t>(a[j] + e[j]);
                pulses[i + g * N + j] = o[j];
                if (e[j] != 0.0 && !any) flags[i + g * N + j] = 0xFF;   // an edge that AnyEdge missed
            }
        }
    }
}

void RenderLaneGroupsImpl(TVoiceLanes& ln, int32_t firstGroup, int32_t endGroup, int32_t frames,
                          int32_t (*sums)[2], uint32_t start, uint32_t mask) {
    constexpr size_t N = hn::MaxLanes(D());
    if (firstGroup >= endGroup) return;   // nothing to add
    alignas(64) int32_t acc[kChunkFrames * 2 * N];
    for (int32_t chunkStart = 0; chunkStart < frames; chunkStart += kChunkFrames) {
        const int32_t n = std::min(kChunkFrames, frames - chunkStart);
        RenderBatches(ln, firstGroup, endGroup, n, acc);
        AddLaneSums(acc, n, sums, start + static_cast<uint32_t>(chunkStart), mask);
    }
}

}  // namespace HWY_NAMESPACE
}  // namespace flumbarra
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace flumbarra {
HWY_EXPORT(LaneCountImpl);
HWY_EXPORT(RenderLaneGroupsImpl);
HWY_EXPORT(EdgeHeightsImpl);
HWY_EXPORT(SteadyEdgesImpl);
HWY_EXPORT(RingToSamplesImpl);
}  // namespace flumbarra

int32_t FastLaneCount() { return HWY_DYNAMIC_DISPATCH(flumbarra::LaneCountImpl)(); }

void RenderLaneGroups(TVoiceLanes& lanes, int32_t firstGroup, int32_t endGroup, int32_t frames,
                      int32_t (*sums)[2], uint32_t start, uint32_t mask) {
    HWY_DYNAMIC_DISPATCH(flumbarra::RenderLaneGroupsImpl)(lanes, firstGroup, endGroup, frames, sums, start, mask);
}

void RingToSamples(const int32_t (*ring)[2], uint32_t start, uint32_t mask, int32_t frames, double gain, int16_t* out) {
    HWY_DYNAMIC_DISPATCH(flumbarra::RingToSamplesImpl)(ring, start, mask, frames, gain, out);
}

void FastEdgeHeights(const double* widths, int32_t count, int64_t* low, int64_t* end) {
    HWY_DYNAMIC_DISPATCH(flumbarra::EdgeHeightsImpl)(widths, count, low, end);
}

void FastSteadyEdges(int64_t low, int64_t end, double width, const uint32_t* phases, int32_t count, uint8_t* flags,
                     double* pulses) {
    HWY_DYNAMIC_DISPATCH(flumbarra::SteadyEdgesImpl)(low, end, width, phases, count, flags, pulses);
}

std::vector<int64_t> FastKernelTargets() { return hwy::SupportedAndGeneratedTargets(); }

const char* FastKernelTargetName(int64_t target) { return hwy::TargetName(target); }

void ForceFastKernelTarget(int64_t target) { hwy::SetSupportedTargetsForTest(target); }   // 0: normal choice
#endif  // HWY_ONCE
