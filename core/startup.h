// The start-up that decides the sound: the engine and sequencer linked, the patch on 128
// voices with their pans, the seed, and the first composition. Shared by the window, the
// offline renderer, the tests and the benchmarks, so all of them play the same music.
#pragma once

#include <cstdint>
#include <memory>

#include "fractal_composer.h"
#include "multi_voice_engine.h"
#include "sample_rate.h"
#include "step_sequencer.h"

constexpr int32_t kAppTempo = 90;              // 1837 frames a tick at 44100 Hz
constexpr float kAppMasterGain = 0.1f;
constexpr int32_t kFillFrames = 1024;          // frames the live fill renders per buffer
constexpr int32_t kPatchedVoices = 128;        // voices 0..127 carry the patch
constexpr int64_t kGridLoopFrames = int64_t{kStepCount} * 1837;  // one pass of the grid: 30,097,408

// The application's long-lived synthesis objects. Large (the grid is 16 MiB): create with
// CreateSynth. The engine's OnTick is bound to this Sequencer, so the object never moves.
struct TFlumbarraSynth {
    TAnalogMultiVoiceEngine Engine;
    TEasySequencer Sequencer;
    TFractalComposer Composer;   // owns the generator and TrackCursor
    TPiece Piece;                // the cells of the piece now in the grid

    TFlumbarraSynth() = default;
    TFlumbarraSynth(const TFlumbarraSynth&) = delete;
    TFlumbarraSynth& operator=(const TFlumbarraSynth&) = delete;
};

// Start-up steps before the seed prompt: engine and sequencer linked, tempo 90, master gain
// 0.1, OnTick -> Sequencer.Tick, the patch into voice 0 and copied to voices 1..127, each with
// a pan drawn from the composer's generator, which starts at state 0, so the pans are the same
// in every run and every synth. The generator is left after the 127 pan draws.
std::unique_ptr<TFlumbarraSynth> CreateSynth();

// Assigns the seed's bit pattern to the composer's generator and makes the top composition
// call into the (empty) grid, with TrackCursor as it stands.
void ComposeStartPiece(TFlumbarraSynth& synth, int32_t seed, const TComposerSettings& settings);

// The restart button's work comes in two halves, so that the composing (which draws from the
// composer's generator) may happen on another thread, or earlier, than the change of the
// grid. Every restart in the programs (the window's, the renderer's scheduled ones,
// RestartPiece) is made of these functions, so all of them give the same samples.
//
// The composing half: TrackCursor to 0, then the top composition call with `settings` into
// `piece`, from the composer's generator as it stands. Touches neither the grid nor the voices.
void ComposeRestartPiece(TFractalComposer& composer, const TComposerSettings& settings, TPiece& piece);

// The grid half, first part: erases the cells of `current` (the grid is empty if it held only
// that piece), silences every voice and rewinds to step 0. Touches only the piece's cells, not
// the whole 16 MiB grid; never allocates.
void TakeOutPiece(TEasySequencer& sequencer, const TPiece& current);

// The grid half in one call: the grid goes from holding `current` only to holding `next` only,
// with every voice silenced and step 0 played next. Call it only where no Render runs at the
// same time (between ticks on the rendering thread, or before the sound starts).
void ReplacePiece(TEasySequencer& sequencer, const TPiece& current, const TPiece& next);

// What the restart button does, done in place on `synth.Piece` (which must be the only piece
// in the grid): both halves in one call. Same threading rule as ReplacePiece.
void RestartPiece(TFlumbarraSynth& synth, const TComposerSettings& settings);

// Start-up in one call: CreateSynth, then ComposeStartPiece.
std::unique_ptr<TFlumbarraSynth> StartSynth(int32_t seed, const TComposerSettings& settings);
