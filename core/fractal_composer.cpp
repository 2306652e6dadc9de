#include "fractal_composer.h"

#include <algorithm>

#include "sample_rate.h"

namespace {
constexpr int32_t kTopSpan = 512;     // level-1 note length, steps
constexpr int32_t kTopCount = 32;     // level-1 slots: 32 x 512 = the whole grid
constexpr int32_t kBaseFreq = 15;     // Hz
constexpr int32_t kLeafDepth = 4;     // a call at this depth does nothing
}  // namespace

bool SettingsInRange(const TComposerSettings& s) {
    for (int32_t h : s.Harmonics) {
        if (h < kMinHarmonics || h > kMaxHarmonics) return false;
    }
    return s.Chorus >= kMinChorus && s.Chorus <= kMaxChorus;
}

int32_t DetunedPhaseStep(int32_t freq, double r) {
    // (F + 3r - 1.5) / sample rate * 2^24. Only the division is inexact, and double gives the same
    // integers as extended precision for every frequency the composer writes.
    const double increment = (r * 3.0 + freq - 1.5) / static_cast<double>(kAppSampleRate) * 65536.0 * 256.0;
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<int64_t>(increment)));
}

void TFractalComposer::GenerateBranch(int32_t Start, int32_t Span, int32_t Count, int32_t BaseFreq,
                                      int32_t Depth) {
    if (Depth >= kLeafDepth) return;
    const int32_t entryCursor = TrackCursor;
    auto write = [this](int32_t track, int32_t step, int32_t value) {
        // Only a top call from a cursor other than 0 could reach past the grid; such cells are dropped.
        if (track < 0 || track >= kTrackCount || step < 0 || step >= kStepCount) return;
        if (Out->Count >= kMaxPieceCells) return;
        Out->Cells[Out->Count++] = {static_cast<uint16_t>(track), static_cast<uint16_t>(step), value};
    };

    for (int32_t f = 0; f < Count / 2; ++f) {
        TrackCursor = entryCursor;   // every slot pair reuses the same tracks, later in time
        const int32_t noteStart = Start + 2 * f * Span;
        const int32_t mid = noteStart + Span;
        for (int layer = 0; layer < 2; ++layer) {
            const uint32_t m = static_cast<uint32_t>(Settings.Harmonics[Depth - 1]);
            const int32_t freqA = BaseFreq * static_cast<int32_t>(Generator.RandomInt(m) + 2);
            const int32_t freqB = BaseFreq * static_cast<int32_t>(Generator.RandomInt(m) + 2);
            const int32_t chorus = Settings.Chorus;
            for (int32_t i = 0; i < chorus; ++i) {
                write(TrackCursor + i, noteStart, DetunedPhaseStep(freqA, Generator.RandomFloat()));
                write(TrackCursor + i, mid - 1, kReleaseCell);
            }
            for (int32_t j = 0; j < chorus; ++j) {
                write(TrackCursor + chorus + j, mid, DetunedPhaseStep(freqB, Generator.RandomFloat()));
                write(TrackCursor + chorus + j, mid + Span - 1, kReleaseCell);
            }
            TrackCursor += 2 * chorus;
            const int32_t childCursor = TrackCursor;
            GenerateBranch(noteStart, Span / 2, 2, freqA, Depth + 1);
            TrackCursor = childCursor;   // the second child shares the first child's tracks
            GenerateBranch(mid, Span / 2, 2, freqB, Depth + 1);
        }
    }
}

void ComposePiece(TFractalComposer& composer, const TComposerSettings& settings, TPiece& piece) {
    // The window never delivers settings beyond these bounds; clamping keeps every write
    // inside the grid and the piece's capacity whoever calls.
    TComposerSettings s = settings;
    for (int32_t& h : s.Harmonics) h = std::clamp(h, kMinHarmonics, kMaxHarmonics);
    s.Chorus = std::clamp(s.Chorus, kMinChorus, kMaxChorus);

    composer.Settings = s;
    composer.Out = &piece;
    piece.Count = 0;
    composer.GenerateBranch(0, kTopSpan, kTopCount, kBaseFreq, 1);
}

void WritePiece(TEasySequencer& sequencer, const TPiece& piece) {
    for (int32_t i = 0; i < piece.Count; ++i) {
        const TStepCellWrite& c = piece.Cells[i];
        sequencer.Steps[c.Track][c.Step] = c.Value;
    }
}

void ErasePiece(TEasySequencer& sequencer, const TPiece& piece) {
    for (int32_t i = 0; i < piece.Count; ++i) {
        const TStepCellWrite& c = piece.Cells[i];
        sequencer.Steps[c.Track][c.Step] = 0;
    }
}
