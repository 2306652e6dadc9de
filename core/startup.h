// The start-up that decides the sound: the engine and sequencer linked, the patch on 128
// voices with their pans, the seed, and the first composition. Shared by the window, the
// offline renderer, the tests and the benchmarks, so all of them play the same music.
#pragma once

#include <cstdint>
#include <memory>

#include "fractal_composer.h"
#include "multi_voice_engine.h"
#include "step_sequencer.h"

constexpr int32_t kAppTempo = 90;              // 1837 frames a tick at 44100 Hz
constexpr float kAppMasterGain = 0.1f;
constexpr int32_t kAppSampleRate = 44100;
constexpr int32_t kFillFrames = 1024;          // frames the live fill renders per buffer
constexpr int32_t kPatchedVoices = 128;        // voices 0..127 carry the patch
constexpr int64_t kGridLoopFrames = int64_t{kStepCount} * 1837;  // one pass of the grid: 30,097,408

// The application's long-lived synthesis objects. Large (the grid is 16 MiB): create with
// CreateSynth. The engine's OnTick is bound to this Sequencer, so the object never moves.
struct TFlumbarraSynth {
    TAnalogMultiVoiceEngine Engine;
    TEasySequencer Sequencer;
    TFractalComposer Composer;   // owns TrackCursor
    TPiece Piece;                // the cells of the piece now in the grid

    TFlumbarraSynth() = default;
    TFlumbarraSynth(const TFlumbarraSynth&) = delete;
    TFlumbarraSynth& operator=(const TFlumbarraSynth&) = delete;
};

// Start-up steps before the seed prompt: engine and sequencer linked, tempo 90, master gain
// 0.1, OnTick -> Sequencer.Tick, the patch into voice 0 and copied to voices 1..127, each with
// a pan drawn from the generator. The generator is first put back to its program-start state
// (0), so the pans are the same in every run and every synth made in one process.
std::unique_ptr<TFlumbarraSynth> CreateSynth();

// Assigns the seed's bit pattern to the generator and makes the top composition call into
// the (empty) grid, with TrackCursor as it stands.
void ComposeStartPiece(TFlumbarraSynth& synth, int32_t seed, const TComposerSettings& settings);

// What the restart button does, done in place: TrackCursor to 0, Clear, compose from the
// generator's current state. Call it only where no Render runs at the same time (between
// ticks on the rendering thread, or before the sound starts).
void RestartPiece(TFlumbarraSynth& synth, const TComposerSettings& settings);

// Start-up in one call: CreateSynth, then ComposeStartPiece.
std::unique_ptr<TFlumbarraSynth> StartSynth(int32_t seed, const TComposerSettings& settings);
