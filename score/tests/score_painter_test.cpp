// The score painter checked against small grids whose notes are known: where a bar lies, where
// the playhead is, how the frequency axis is spaced, what a sounding note looks like. The
// checks read pixels at the places the layout names, never a hash of the picture.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <cmath>

#include "score_painter.h"
#include "startup.h"

namespace {

constexpr double kTwoTo24 = 16777216.0;

int32_t PhaseStepOf(double hz) { return static_cast<int32_t>(hz / kAppSampleRate * kTwoTo24); }

void Add(TPiece& piece, int track, int step, int32_t value) {
    piece.Cells[piece.Count++] = {static_cast<uint16_t>(track), static_cast<uint16_t>(step), value};
}

// A note from step `on` to its release at `off` on `track`.
void AddNote(TPiece& piece, int track, int on, int off, double hz) {
    Add(piece, track, on, PhaseStepOf(hz));
    Add(piece, track, off, kReleaseCell);
}

struct TDrawn {
    QImage Image;
    TScoreLayout Layout;
};

TDrawn Draw(const TScoreScene& scene, QSize size = {1200, 600}) {
    TDrawn d{QImage(size, QImage::Format_RGB32), {}};
    d.Layout = ScoreLayoutFor(QRectF(d.Image.rect()), scene);
    QPainter painter(&d.Image);
    PaintScore(painter, QRectF(d.Image.rect()), scene);
    return d;
}

// A pixel counts as ink when it is clearly brighter than the plot's dark ground.
bool Ink(const QImage& image, int x, int y) { return qGray(image.pixel(x, y)) > 70; }

// The ink run on row y that contains x (first and last column).
std::pair<int, int> RunAround(const QImage& image, int x, int y) {
    int a = x, b = x;
    while (a > 0 && Ink(image, a - 1, y)) --a;
    while (b + 1 < image.width() && Ink(image, b + 1, y)) ++b;
    return {a, b};
}

}  // namespace

TEST(ScoreNotes, PairsCellsIntoNotesWithLevelAndChorus) {
    TPiece piece;
    AddNote(piece, 0, 0, 511, 60.4);      // level 1, chorus of two at 60 Hz
    AddNote(piece, 1, 0, 511, 59.2);
    AddNote(piece, 5, 0, 511, 59.8);      // the same note, not on the next track: a note of its own
    AddNote(piece, 2, 512, 767, 120);     // level 2
    AddNote(piece, 3, 1024, 1151, 361);   // level 3
    Add(piece, 4, 2000, PhaseStepOf(45)); // no release: ends where the track's next note begins
    Add(piece, 4, 2100, PhaseStepOf(90));
    const std::vector<TScoreNote> notes = ScoreNotes(piece);
    ASSERT_EQ(notes.size(), 7u);
    auto find = [&](int track, int on) {
        for (const TScoreNote& n : notes)
            if (n.Track == track && n.On == on) return n;
        ADD_FAILURE() << "no note on track " << track << " at " << on;
        return TScoreNote{};
    };
    EXPECT_EQ(find(0, 0).Off, 511);
    EXPECT_EQ(find(0, 0).Level, 1);
    EXPECT_EQ(find(0, 0).Chorus, 0);
    EXPECT_EQ(find(1, 0).Chorus, 1);
    EXPECT_EQ(find(5, 0).Chorus, 0);
    EXPECT_NEAR(find(0, 0).Freq, 60.4, 0.01);
    EXPECT_EQ(find(2, 512).Level, 2);
    EXPECT_EQ(find(3, 1024).Level, 3);
    EXPECT_EQ(find(4, 2000).Off, 2099);
    EXPECT_EQ(find(4, 2100).Off, kStepCount - 1);
}

TEST(ScoreNotes, AComposedPieceGivesOneNotePerNoteOnAtEveryLevel) {
    for (int32_t chorus : {1, 3, 4}) {
        TFractalComposer composer;
        composer.Generator.GeneratorSeed = 42;
        auto piece = std::make_unique<TPiece>();
        ComposePiece(composer, {{5, 3, 2}, chorus}, *piece);
        int noteOns = 0;
        for (int i = 0; i < piece->Count; ++i) noteOns += piece->Cells[i].Value > kReleaseCell;
        const std::vector<TScoreNote> notes = ScoreNotes(*piece);
        EXPECT_EQ(static_cast<int>(notes.size()), noteOns);
        int perLevel[4] = {};
        int perChorus[4] = {};
        for (const TScoreNote& n : notes) {
            ++perLevel[n.Level];
            EXPECT_LT(n.Chorus, chorus);
            ++perChorus[n.Chorus];
            EXPECT_EQ(n.Off - n.On + 1, 512 >> (n.Level - 1)) << "level " << int(n.Level);
        }
        // Level 1: 16 slot pairs x 2 layers x 2 notes. Below each layer of a pair two calls of
        // one pair each: 4 notes per call, so 4 times as many notes one level down.
        EXPECT_EQ(perLevel[1], 64 * chorus);
        EXPECT_EQ(perLevel[2], 256 * chorus);
        EXPECT_EQ(perLevel[3], 1024 * chorus);
        for (int i = 0; i < chorus; ++i) EXPECT_EQ(perChorus[i], 1344) << "chorus voice " << i;
    }
}

TEST(ScorePainter, ABarSpansItsCellsAtItsFrequency) {
    TPiece piece;
    AddNote(piece, 0, 100, 355, 120);    // 256 steps at 120 Hz
    AddNote(piece, 1, 600, 727, 480);    // 128 steps at 480 Hz
    const auto notes = ScoreNotes(piece);
    TScoreScene scene;
    scene.Notes = &notes;
    scene.FirstStep = 0;
    scene.LastStep = 1024;
    const TDrawn d = Draw(scene);
    for (const auto& [on, off, hz] : {std::tuple{100, 355, 120.0}, std::tuple{600, 727, 480.0}}) {
        const int y = static_cast<int>(std::lround(d.Layout.Y(hz)));
        const int mid = static_cast<int>(d.Layout.X((on + off) / 2.0));
        ASSERT_TRUE(Ink(d.Image, mid, y)) << hz << " Hz: no bar in the middle of the note";
        const auto [first, last] = RunAround(d.Image, mid, y);
        // From the note-on cell's left edge to the note-off cell's right edge.
        EXPECT_NEAR(first, d.Layout.X(on), 1.0) << hz;
        EXPECT_NEAR(last + 1, d.Layout.X(off + 1), 1.0) << hz;
        // Nothing at that time a quarter octave away.
        EXPECT_FALSE(Ink(d.Image, mid, static_cast<int>(d.Layout.Y(hz * 1.19)))) << hz;
    }
}

TEST(ScorePainter, TheLoopRepeatsPastItsEnd) {
    TPiece piece;
    AddNote(piece, 0, 0, 255, 120);
    const auto notes = ScoreNotes(piece);
    TScoreScene scene;
    scene.Notes = &notes;
    scene.FirstStep = kStepCount - 512;
    scene.LastStep = kStepCount + 512;
    const TDrawn d = Draw(scene);
    const int y = static_cast<int>(std::lround(d.Layout.Y(120)));
    EXPECT_TRUE(Ink(d.Image, static_cast<int>(d.Layout.X(kStepCount + 128)), y));
    EXPECT_FALSE(Ink(d.Image, static_cast<int>(d.Layout.X(kStepCount - 128)), y));
}

TEST(ScorePainter, ThePlayheadIsAtItsStepAndASoundingNoteIsLit) {
    TPiece piece;
    AddNote(piece, 7, 256, 767, 60);
    const auto notes = ScoreNotes(piece);
    TPlaySnapshot live;
    live.Tick = 10;
    TScoreScene scene;
    scene.Notes = &notes;
    scene.FirstStep = 0;
    scene.LastStep = 1024;
    scene.Playhead = 512.5;
    scene.Live = &live;
    const TDrawn quiet = Draw(scene);
    // A row with no notes: the playhead is the only ink, and it is where the layout says.
    const int y = static_cast<int>(quiet.Layout.Y(400));
    const int x = static_cast<int>(quiet.Layout.X(512.5));
    ASSERT_TRUE(Ink(quiet.Image, x, y));
    const auto [first, last] = RunAround(quiet.Image, x, y);
    EXPECT_LE(last - first, 3);
    EXPECT_NEAR((first + last + 1) / 2.0, quiet.Layout.X(512.5), 1.0);

    // The note's voice at full level: its bar is brighter than with the voice silent.
    live.Level[7] = 1.0f;
    const TDrawn lit = Draw(scene);
    const int noteY = static_cast<int>(std::lround(lit.Layout.Y(60)));
    const int noteX = static_cast<int>(lit.Layout.X(400));
    EXPECT_GT(qGray(lit.Image.pixel(noteX, noteY)), qGray(quiet.Image.pixel(noteX, noteY)) + 30);
}

TEST(ScorePainter, OctavesOf15HzAreEvenlySpacedAndMarked) {
    TPiece piece;
    AddNote(piece, 0, 0, 511, 3000);
    const auto notes = ScoreNotes(piece);
    TScoreScene scene;
    scene.Notes = &notes;
    const TDrawn d = Draw(scene, {800, 800});
    const TScoreLayout& l = d.Layout;
    EXPECT_NEAR(l.Y(15) - l.Y(30), l.Y(30) - l.Y(60), 1e-9);
    EXPECT_NEAR(l.Y(15) - l.Y(30), l.Y(1920) - l.Y(3840), 1e-9);
    EXPECT_GT(l.Y(15), l.Y(30));   // higher frequencies higher up
    EXPECT_LE(l.Y(15), l.Plot.bottom());
    EXPECT_GE(l.Y(3000), l.Plot.top());
    // The tick marks beside the plot are drawn where the layout puts 15, 30, 60, ... Hz.
    const int column = static_cast<int>(l.Plot.left()) - 3;
    std::vector<double> marks;
    for (int y = 0; y < d.Image.height(); ++y) {
        if (!Ink(d.Image, column, y)) continue;
        int end = y;
        while (end + 1 < d.Image.height() && Ink(d.Image, column, end + 1)) ++end;
        marks.push_back((y + end) / 2.0);
        y = end;
    }
    ASSERT_GE(marks.size(), 9u);   // 15 Hz .. at least 3840 Hz
    for (size_t k = 0; k < marks.size(); ++k) {
        const double hz = 15.0 * std::exp2(static_cast<double>(k));
        EXPECT_NEAR(marks[marks.size() - 1 - k], l.Y(hz), 1.0) << hz << " Hz";
    }
}

TEST(ScoreHeader, SaysSeedSettingsTimesAndVoices) {
    const QString text = ScoreHeaderText(42, {{5, 3, 2}, 3}, 3725.2, 41.9, 12);
    EXPECT_TRUE(text.contains(QStringLiteral("42"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("5, 3, 2"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("хор 3"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("1:02:05"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("00:41 из 11:22"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("12"))) << text.toStdString();
}

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");   // no display needed, also when tests are listed
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
