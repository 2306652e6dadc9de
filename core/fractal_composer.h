// The fractal composer: writes a three-level branching piece of held notes, each sung by a
// small chorus of detuned voices, as a list of step cells for the sequencer's grid.
#pragma once

#include <array>
#include <cstdint>

#include "random_source.h"
#include "step_sequencer.h"

// The four settings of the window: the largest harmonic multiplier choice at branching levels
// 1..3 (1..11) and the chorus voices per note (1..4).
struct TComposerSettings {
    int32_t Harmonics[3] = {5, 3, 2};
    int32_t Chorus = 3;
};
constexpr int32_t kMinHarmonics = 1, kMaxHarmonics = 11;
constexpr int32_t kMinChorus = 1, kMaxChorus = 4;

// True when every setting lies within its bounds.
bool SettingsInRange(const TComposerSettings& settings);

struct TStepCellWrite {
    uint16_t Track;
    uint16_t Step;
    int32_t Value;
};

// One composition: every non-zero cell it writes, in the order written. Fixed capacity, so a
// piece can be composed and handed over without allocating.
constexpr int kMaxPieceCells = 2688 * kMaxChorus;
struct TPiece {
    std::array<TStepCellWrite, kMaxPieceCells> Cells;
    int32_t Count = 0;
};

// Phase increment of frequency `freq` (Hz) detuned by 3 r - 1.5 Hz: truncated, low 32 bits.
int32_t DetunedPhaseStep(int32_t freq, double r);

// The composer's state: its generator, its track counter, the settings it reads and the piece
// it writes. Each composer draws only from its own generator.
struct TFractalComposer {
    TRandomSource Generator;            // every note's multiplier and detune is drawn from here
    int32_t TrackCursor = 0;            // first track not yet taken by the composition
    TComposerSettings Settings;         // read at the moments the algorithm reads them
    TPiece* Out = nullptr;              // where cells go

    // Fills `Count` slots of `Span` steps from step `Start`, in pairs, on level `Depth` (1..3),
    // with multiples of `BaseFreq` Hz, and branches below. Depth 4 does nothing.
    void GenerateBranch(int32_t Start, int32_t Span, int32_t Count, int32_t BaseFreq, int32_t Depth);
};

// The top call (Start 0, Span 512, Count 32, BaseFreq 15, Depth 1) into `piece`, drawing from
// the composer's generator as it stands. Settings outside their bounds are clamped to them. Leaves TrackCursor at
// 28 * Chorus. Does not reset TrackCursor.
void ComposePiece(TFractalComposer& composer, const TComposerSettings& settings, TPiece& piece);

// Writes a piece's cells into the grid.
void WritePiece(TEasySequencer& sequencer, const TPiece& piece);

// Sets a piece's cells back to 0 (the grid is empty again if it held only this piece).
void ErasePiece(TEasySequencer& sequencer, const TPiece& piece);
