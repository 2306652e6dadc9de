/*
 * Sets or copies a voice's sound settings field by field rather than by whole-struct assignment,
 * so that phases, envelope levels and filter state carry on undisturbed.
 */
#include "analog_voice.h"

void LoadStartupPatch(TAnalogVoice& v) {
    v.OscStep = 20000;   // about 52.57 Hz; the sequencer sets it at every note start
    v.Volume = 0.1f;
    v.Pan = 0.5f;
    v.Resonance = 0.0f;
    v.Drive = 0.0f;
    v.Smoothing = 0.08f;
    v.Lfo1Step = 20;     // about 0.0526 Hz
    v.Lfo2Step = 1688;   // about 4.437 Hz
    v.PwAttack = 1.0f;
    v.PwDecay = 1.0f;
    v.PwSustain = 0.1f;
    // Rate 0 gives coefficient 0: the pulse width holds its level through the release.
    v.PwRelease = 0.0f;
    v.PwLfo1 = 0.0f;
    v.PwLfo2 = 0.0f;
    v.PwEnvDepth = 1.0f;
    v.CutAttack = 1.0f;
    v.CutDecay = 1.0f;
    v.CutSustain = 0.38f;
    v.CutRelease = 0.0f;
    v.CutLfo1 = 0.0f;
    v.CutLfo2 = 0.0f;
    // At sustain the envelope contributes 0.38 * 0.9 = 0.342 to the cutoff.
    v.CutEnvDepth = 0.9f;
    // (0.4 * 0.2)^4 is about 0.00004 per frame, a time constant near 0.55 s.
    v.AmpAttack = 0.2f;
    v.AmpDecay = 1.0f;
    v.AmpSustain = 1.0f;
    v.AmpRelease = 0.2f;
}

// A new patch field must be added here too, or copies keep the old value.
void CopyPatchAndGates(TAnalogVoice& d, const TAnalogVoice& s) {
    d.OscStep = s.OscStep;
    d.Volume = s.Volume;
    d.Pan = s.Pan;
    d.Resonance = s.Resonance;
    d.Drive = s.Drive;
    d.Smoothing = s.Smoothing;
    d.Lfo1Step = s.Lfo1Step;
    d.Lfo2Step = s.Lfo2Step;
    d.PwAttack = s.PwAttack;
    d.PwDecay = s.PwDecay;
    d.PwSustain = s.PwSustain;
    d.PwRelease = s.PwRelease;
    d.PwLfo1 = s.PwLfo1;
    d.PwLfo2 = s.PwLfo2;
    d.PwEnvDepth = s.PwEnvDepth;
    d.CutAttack = s.CutAttack;
    d.CutDecay = s.CutDecay;
    d.CutSustain = s.CutSustain;
    d.CutRelease = s.CutRelease;
    d.CutLfo1 = s.CutLfo1;
    d.CutLfo2 = s.CutLfo2;
    d.CutEnvDepth = s.CutEnvDepth;
    d.AmpAttack = s.AmpAttack;
    d.AmpDecay = s.AmpDecay;
    d.AmpSustain = s.AmpSustain;
    d.AmpRelease = s.AmpRelease;
    // False is copied too, cancelling a request still pending in d.
    d.NoteOn = s.NoteOn;
    d.NoteOff = s.NoteOff;
}
