#include "startup.h"

std::unique_ptr<TFlumbarraSynth> CreateSynth() {
    auto synth = std::make_unique<TFlumbarraSynth>();
    TAnalogMultiVoiceEngine& engine = synth->Engine;
    synth->Sequencer.Engine = &engine;
    engine.Tempo = kAppTempo;
    engine.MasterGain = kAppMasterGain;
    engine.OnTick = TEvent::Bind<&TEasySequencer::Tick>(&synth->Sequencer);

    LoadStartupPatch(engine.Voices[0]);
    // The pans come from the composer's generator at its first state (0), whatever the seed;
    // without a seed, a restart composes from where they leave it.
    TRandomSource& generator = synth->Composer.Generator;
    generator.GeneratorSeed = 0;
    for (int32_t i = 0; i + 1 < kPatchedVoices; ++i) {
        engine.CopyVoice(i + 1, i);
        engine.Voices[i + 1].Pan = static_cast<float>(generator.RandomFloat());
    }
    return synth;
}

void ComposeStartPiece(TFlumbarraSynth& synth, int32_t seed, const TComposerSettings& settings) {
    synth.Composer.Generator.GeneratorSeed = static_cast<uint32_t>(seed);
    ComposePiece(synth.Composer, settings, synth.Piece);
    WritePiece(synth.Sequencer, synth.Piece);
}

void ComposeRestartPiece(TFractalComposer& composer, const TComposerSettings& settings, TPiece& piece) {
    composer.TrackCursor = 0;
    ComposePiece(composer, settings, piece);
}

void TakeOutPiece(TEasySequencer& sequencer, const TPiece& current) {
    ErasePiece(sequencer, current);
    sequencer.SilenceAndRewind();
}

void ReplacePiece(TEasySequencer& sequencer, const TPiece& current, const TPiece& next) {
    TakeOutPiece(sequencer, current);
    WritePiece(sequencer, next);
}

void RestartPiece(TFlumbarraSynth& synth, const TComposerSettings& settings) {
    // The old cells are erased before the new piece is composed over them.
    TakeOutPiece(synth.Sequencer, synth.Piece);
    ComposeRestartPiece(synth.Composer, settings, synth.Piece);
    WritePiece(synth.Sequencer, synth.Piece);
}

std::unique_ptr<TFlumbarraSynth> StartSynth(int32_t seed, const TComposerSettings& settings) {
    auto synth = CreateSynth();
    ComposeStartPiece(*synth, seed, settings);
    return synth;
}
