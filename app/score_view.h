// The score view: a window of its own ("Партитура", F2 or the context menu) that shows the
// piece now playing as a score, with the playhead, the sounding notes lit and a header line.
// It reads the notes from the pieces the window thread composed and the position and levels
// from the snapshots the audio thread publishes, and never touches the playing grid.
#pragma once

#include <QElapsedTimer>
#include <QImage>
#include <QPointer>
#include <QWidget>
#include <array>
#include <vector>

#include "score_painter.h"

class QMenu;
class QTimer;
class TForm1;

// The pieces the view may have to show: the last few composed, each with its serial number and
// the settings it was composed with. Made at start-up and updated while a view is open, so the
// piece that plays is found, and with it the settings it was composed with. Window's thread.
class TScorePieces : public QObject {
    Q_OBJECT
public:
    struct TEntry {
        uint32_t Serial = 0;
        TComposerSettings Settings;
        std::vector<TScoreNote> Notes;
        bool Used = false;
    };

    TScorePieces(TForm1& form, QObject* parent);
    // Takes up the piece composed last, if it is new since the last call. A new exchange (a
    // session opened) numbers its pieces from 0 again: what was kept of the old one goes.
    void Update();
    // The piece with this serial (a scheduled restart's is taken up on demand); else the newest
    // one older than it; else null.
    const TEntry* Find(uint32_t serial);
    const TEntry* Newest() const;

private:
    const TEntry* Exact(uint32_t serial) const;
    const TEntry& Add(uint32_t serial, const TComposerSettings& settings, const TPiece& piece);

    TForm1& Form;
    uint64_t ExchangeId = 0;         // the exchange whose pieces these are
    std::array<TEntry, 4> Entries;   // a ring: a restart replaced before it played is dropped
    size_t Next = 0;
};

class TScoreView : public QWidget {
    Q_OBJECT
public:
    TScoreView(TForm1& form, TScorePieces& pieces);

    // Visible steps across the plot: 256 (about 10 s) .. 16384 (the whole loop).
    double Span() const { return SpanSteps; }
    void SetSpan(double steps);
    // The listener's choice: the playhead stays at a third of the width and the notes move
    // (true), or the notes stay and the playhead runs across, page by page (false).
    bool FixedPlayhead() const { return PlayheadFixed; }
    void SetFixedPlayhead(bool fixed);
    // Writes what the view shows as a PNG (through a temporary file); false with `error` set.
    bool SavePicture(const QString& path, QString* error) const;
    // Polls the newest snapshot and asks for a repaint when what is shown changed.
    void Advance();
    // The scene of the frame now shown.
    TScoreScene Scene() const;
    // Paints one frame as paintEvent does (for the benchmark).
    void PaintFrame(QPainter& painter);
    // Repaints Advance asked for since the view opened.
    int64_t RepaintsAsked() const { return Repaints; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void AskAndSavePicture();
    void UpdateWindow(double playhead);

    TForm1& Form;
    TScorePieces& Pieces;
    QTimer* Timer;
    QMenu* Menu;
    double SpanSteps = 5760;     // 4 minutes
    bool PlayheadFixed = false;   // notes still, the playhead runs across

    // The state shown.
    TPlaySnapshot Live;          // a copy of the newest snapshot
    QElapsedTimer SinceTick;     // since Live's tick was first seen: moves the playhead between ticks
    const TScorePieces::TEntry* Piece = nullptr;
    double Playhead = -1;        // step; negative before any sound
    double FirstStep = 0;
    QString Header;
    // What the last frame asked for showed; the next repaint waits until it would differ.
    struct TFrameKey {
        long BarsX = 0, PlayheadX = 0;
        int64_t Tick = -2;
        uint32_t Serial = 0;
        QString Header;
        bool operator==(const TFrameKey& o) const {
            return BarsX == o.BarsX && PlayheadX == o.PlayheadX && Tick == o.Tick && Serial == o.Serial &&
                   Header == o.Header;
        }
    };
    TFrameKey Shown;
    int64_t Repaints = 0;

    // The still layer (background and bars) over CacheFirst.. at the plot's scale.
    QImage Cache;
    double CacheFirst = 0, CacheLast = 0, CacheSpan = 0;   // steps
    const TScorePieces::TEntry* CachePiece = nullptr;
    uint32_t CacheSerial = ~0u;
    QSize CacheSize;
};

// Adds "Партитура" (F2) to the window's menu: opens the view, or brings it forward.
void AddScoreViewActions(TForm1& form, QMenu& menu);
