// One voice of the synthesizer: its patch, its two gate requests and its running state.
#pragma once

#include <cstdint>

// Phase accumulators count 2^-24 of a cycle: an increment S sounds at S * 44100 / 2^24 Hz.
// Bits 8..23 of an accumulator are the 16-bit waveform phase.
//
// Rates are not times: the renderer turns a rate r into the per-frame coefficient (0.4 r)^4,
// the fraction of the remaining distance to its target that a level moves each frame.
struct TAnalogVoice {
    // --- Patch (written by the application and by CopyVoice; OscStep also by the sequencer) ---
    int32_t OscStep = 0;      // main oscillator increment per frame, 2^-24 cycles
    float Volume = 0;         // linear output gain
    float Pan = 0;            // share of the left channel; the right gets 1 - Pan
    float Resonance = 0;      // filter feedback factor is (0.79 Resonance + 0.1)^0.1
    float Drive = 0;          // clip limit is (1 - Drive) * 3; the patch uses 0
    float Smoothing = 0;      // one-pole smoother coefficient: 1 passes, 0 holds
    int32_t Lfo1Step = 0;     // LFO 1 increment per frame, 2^-24 cycles
    int32_t Lfo2Step = 0;     // LFO 2 increment per frame, 2^-24 cycles
    float PwAttack = 0;       // pulse-width envelope rates (see above) and sustain level
    float PwDecay = 0;
    float PwSustain = 0;
    float PwRelease = 0;
    float PwLfo1 = 0;         // LFO depths in the pulse width (LFOs swing -0.5 .. +0.5)
    float PwLfo2 = 0;
    float PwEnvDepth = 0;     // pulse-width envelope depth around the centre 0.5
    float CutAttack = 0;      // cutoff envelope rates and sustain level
    float CutDecay = 0;
    float CutSustain = 0;
    float CutRelease = 0;
    float CutLfo1 = 0;        // LFO depths in the cutoff
    float CutLfo2 = 0;
    float CutEnvDepth = 0;    // cutoff = envelope level * depth
    float AmpAttack = 0;      // amplitude envelope rates and sustain level
    float AmpDecay = 0;
    float AmpSustain = 0;
    float AmpRelease = 0;

    // --- Gate requests, taken up and cleared at the start of the voice's next block ---
    bool NoteOn = false;      // (re)start the note from phase 0 and level 0
    bool NoteOff = false;     // put all three envelopes into release

    // --- Running state (the renderer's alone, apart from Silent) ---
    uint32_t OscPhase = 0;
    uint32_t Lfo1Phase = 0;
    uint32_t Lfo2Phase = 0;
    uint8_t AmpStage = 0;     // envelope stages: 0 attack, 1 decay, 2 release
    float AmpLevel = 0;
    float PwLevel = 0;
    uint8_t PwStage = 0;
    float CutLevel = 0;
    uint8_t CutStage = 0;
    float FilterPos = 0;      // two-pole filter: output
    float FilterVel = 0;      // two-pole filter: velocity
    float SmoothState = 0;    // smoother output
    bool Silent = true;       // finished: renders zeros, running state untouched
};

// Loads the application's start-up patch into a voice, field by field (patch fields only).
void LoadStartupPatch(TAnalogVoice& voice);

// Copies the patch and the two gate flags; the running state, Silent included, stays.
void CopyPatchAndGates(TAnalogVoice& dest, const TAnalogVoice& src);
