// The score: a piece drawn as bars on a time by log-frequency plane. One drawing routine serves
// the live view (with the playhead and the voices' levels) and the picture of a whole loop.
// QtGui only: it paints on any QPainter, on screen or into an image.
#pragma once

#include <QRectF>
#include <QString>
#include <cstdint>
#include <vector>

#include "fractal_composer.h"
#include "play_snapshot.h"
#include "startup.h"

class QPainter;

// A note of a piece as the score draws it.
struct TScoreNote {
    int32_t Track = 0;     // the voice that sings it
    int32_t On = 0;        // step of its note-on cell
    int32_t Off = 0;       // step of its note-off cell (On..16383); the last step when it has none
    float Freq = 0;        // Hz, detuned as sung
    uint8_t Level = 1;     // branching level 1..3, told by its length (511, 255, 127 steps)
    uint8_t Chorus = 0;    // its place among the chorus voices singing the same note, from 0
                           // (the voices of a chorus are written one after another on
                           // neighbouring tracks)
};

// The notes of a piece: every note-on cell paired with the next cell on its track (a release
// ends it there, another note-on the step before). Ordered by level, then by note-on.
// Window's thread: a few milliseconds for the largest piece.
std::vector<TScoreNote> ScoreNotes(const TPiece& piece);

// Where things go: a time window in steps across `Plot` (it may run past either end of the
// loop, which repeats) and frequencies from LowHz to HighHz, logarithmically, bottom to top.
struct TScoreLayout {
    QRectF Plot;
    double FirstStep = 0, LastStep = kStepCount;
    double LowHz = 12, HighHz = 3840;

    double X(double step) const { return Plot.left() + (step - FirstStep) * Plot.width() / (LastStep - FirstStep); }
    double Y(double hz) const;
    double PixelsPerStep() const { return Plot.width() / (LastStep - FirstStep); }
};

// What a frame shows.
struct TScoreScene {
    const std::vector<TScoreNote>* Notes = nullptr;
    double FirstStep = 0, LastStep = kStepCount;   // time window, steps
    double Playhead = -1;                          // step; none when negative
    const TPlaySnapshot* Live = nullptr;           // voices' levels: sounding notes lit; may be null
    QString Header;                                // the line above the plot
};

// The layout of a scene in `area`: the header line on top, the frequency labels on the left,
// the minute marks below; the frequency range is the notes' own, in whole octaves of 15 Hz.
TScoreLayout ScoreLayoutFor(const QRectF& area, const TScoreScene& scene);

// Everything: background, notes, axes, lit notes and playhead, header.
void PaintScore(QPainter& painter, const QRectF& area, const TScoreScene& scene);

// The layers, for a view that keeps the still part in an image of its own.
// The background and the notes' bars over layout.FirstStep..LastStep, clipped to the plot.
void PaintScoreNotes(QPainter& painter, const TScoreLayout& layout, const std::vector<TScoreNote>& notes);
// The frequency lines and labels (15, 30, 60, ... Hz) and the minute marks, around the plot.
void PaintScoreAxes(QPainter& painter, const QRectF& area, const TScoreLayout& layout);
// The sounding notes lit by their voice's level, and the playhead.
void PaintScoreLive(QPainter& painter, const TScoreLayout& layout, const TScoreScene& scene);
void PaintScoreHeader(QPainter& painter, const QRectF& area, const QString& header);
// The dark ground of the whole area, under the plot and around it.
void PaintScoreBackdrop(QPainter& painter, const QRectF& area);

// The header line: seed, the four settings, elapsed time, position in the loop, voices
// sounding. Negative elapsed or sounding leaves those parts out (a picture has no clock).
QString ScoreHeaderText(int32_t seed, const TComposerSettings& settings, double elapsedSeconds,
                        double loopSeconds, int32_t sounding);

// Seconds as m:ss (h:mm:ss from an hour on).
QString ClockText(double seconds);

// Duration of one step (one tick of the live program), seconds.
constexpr double kScoreStepSeconds = static_cast<double>(kGridLoopFrames) / kStepCount / kAppSampleRate;
