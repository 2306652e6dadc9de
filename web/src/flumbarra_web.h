// The browser build's interface to the core: one synth per module instance, driven from
// JavaScript (the page, the AudioWorklet, the Node command). Plain C, so that the exported
// names are the functions' names.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A buffer of 1024 bytes for text passed in (UTF-8, NUL-terminated).
char* flb_text_buffer(void);

// The seed text in the text buffer as a whole number, as the seed prompt takes it. Returns 1 and
// stores the value in *seed, or returns 0 and leaves the window's error text in flb_message().
int32_t flb_parse_seed(int32_t* seed);

// The last message (UTF-8, NUL-terminated).
const char* flb_message(void);

// Starts the synth from the seed text in the text buffer and the four settings: start-up,
// the first composition, restarts through the piece exchange. Returns 0 on success; 1 for a seed
// text that is no whole number and 2 for settings outside 1..11 and 1..4 (flb_message() says
// which), and then no synth runs. A running synth is replaced.
int32_t flb_start(int32_t harmonic1, int32_t harmonic2, int32_t harmonic3, int32_t chorus);

// The fill buffer: kFillFrames interleaved stereo frames of 16-bit samples.
int16_t* flb_fill_buffer(void);
int32_t flb_fill_frames(void);

// Renders `frames` frames (0..kFillFrames) into the fill buffer; nothing without a synth.
void flb_render(int32_t frames);

// The restart button: composes a new piece with the four settings (clamped to their bounds)
// and offers it; the next tick mixed takes it up. Nothing without a synth.
void flb_request_restart(int32_t harmonic1, int32_t harmonic2, int32_t harmonic3, int32_t chorus);

// The restart in two copies of the core that started alike: the page's copy composes the piece
// (drawing its generator as the audio thread's copy would) and the audio thread's copy takes the
// cells and offers them to its next tick. flb_compose_restart composes into the piece buffer
// and returns its cell count (-1 without a synth); flb_offer_restart offers the first `count`
// cells of the piece buffer and returns 1, or 0 for a count beyond the buffer or without a synth.
int32_t flb_compose_restart(int32_t harmonic1, int32_t harmonic2, int32_t harmonic3, int32_t chorus);
int32_t flb_offer_restart(int32_t count);
void* flb_piece_cells(void);      // the piece buffer's cells
int32_t flb_piece_cell_bytes(void);

// Position: frames handed out, ticks mixed, and the tick at which the last restart was taken
// up (-1 before any). Doubles: exact up to 2^53 frames.
double flb_frames_played(void);
double flb_ticks_mixed(void);
double flb_restart_tick(void);
int32_t flb_tick_frames(void);

// A replayed session, after flb_start and before anything renders: its restarts in tick order
// (flb_schedule_supersede adds a composition superseded before the last one added), composed
// on flb_schedule_commit and taken up at their ticks. Commit returns 0, or 1 for ticks out of
// order, settings beyond their bounds or no synth (nothing is scheduled then).
void flb_schedule_add(double tick, int32_t harmonic1, int32_t harmonic2, int32_t harmonic3, int32_t chorus);
void flb_schedule_supersede(int32_t harmonic1, int32_t harmonic2, int32_t harmonic3, int32_t chorus);
int32_t flb_schedule_commit(void);

#ifdef __cplusplus
}
#endif
