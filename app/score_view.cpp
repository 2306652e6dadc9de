/*
 * A 16 ms timer runs Advance, which takes the newest play snapshot, looks up the piece it names in
 * a small ring of composed pieces, and works out the playhead, the visible steps and the header.
 * Painting reads only that stored state. Advance asks for a repaint only when a key of the visible
 * values changes, while a zoom, a mode switch or a resize asks directly. The bars come from a
 * cached image wider than the window, and the axes, sounding notes and header are painted over it
 * on each frame. A saved picture is drawn afresh from the same scene.
 */
#include "score_view.h"

#include <QAction>
#include <QBuffer>
#include <QContextMenuEvent>
#include <QFile>
#include <QFileDialog>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QTimer>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <memory>

#include "app_settings.h"
#include "form1.h"
#include "output_target.h"

namespace {

constexpr int kFrameMs = 16;                       // repaint period: about the display's 60 Hz
constexpr double kMinSpan = 256, kMaxSpan = kStepCount;   // steps across the plot
constexpr double kZoomPerNotch = 1.25;             // a wheel notch narrows or widens by this
constexpr double kCachedSpans = 3;                 // the still layer covers this many widths
constexpr int kDefaultWidth = 960, kDefaultHeight = 540;

QSettings ViewSettings() { return AppSettings(); }
const QString kFixedKey = QStringLiteral("score/fixedPlayhead");
const QString kSpanKey = QStringLiteral("score/span");

}  // namespace

// --- The pieces ---------------------------------------------------------------------------

TScorePieces::TScorePieces(TForm1& form, QObject* parent) : QObject(parent), Form(form) { Update(); }

// Advance calls this before it looks up a piece, so the ring is matched to the current exchange
// before any serial is compared.
void TScorePieces::Update() {
    if (!Form.Synth()) return;   // before start-up nothing is composed
    const TPieceExchange& exchange = Form.Exchange();
    if (exchange.Id() != ExchangeId) {
        ExchangeId = exchange.Id();
        // Emptied entries have Used false, so neither a lookup nor Newest can return a piece of
        // the old exchange under a reused serial.
        Entries = {};
        Next = 0;
    }
    const uint32_t serial = exchange.LastComposedSerial();
    const TEntry* newest = Newest();
    // An unchanged serial ends the call here, so a timer tick normally costs no conversion of the
    // piece into notes.
    if (newest && newest->Serial == serial) return;
    Add(serial, exchange.LastComposedSettings(), exchange.LastComposed());
}

const TScorePieces::TEntry& TScorePieces::Add(uint32_t serial, const TComposerSettings& settings, const TPiece& piece) {
    // The slot at Next is the oldest one. Overwriting it changes what earlier pointers to this
    // entry show, so callers must look their piece up again after an Add.
    TEntry& e = Entries[Next];
    Next = (Next + 1) % Entries.size();
    e.Serial = serial;
    e.Settings = settings;
    e.Notes = ScoreNotes(piece);
    e.Used = true;
    return e;
}

const TScorePieces::TEntry* TScorePieces::Exact(uint32_t serial) const {
    for (const TEntry& e : Entries)
        if (e.Used && e.Serial == serial) return &e;
    return nullptr;
}

// Tries the ring, then the exchange's scheduled pieces, then the nearest older entry. With serials
// 3 and 5 held and 4 not scheduled, a request for 4 returns 3; a request for 2 returns null.
const TScorePieces::TEntry* TScorePieces::Find(uint32_t serial) {
    if (const TEntry* e = Exact(serial)) return e;
    TComposerSettings settings;
    // A serial has meaning only within its own exchange, so a scheduled piece is taken up only if
    // the ring still belongs to the current one.
    if (Form.Synth() && Form.Exchange().Id() == ExchangeId) {
        if (const TPiece* piece = Form.Exchange().ScheduledPiece(serial, settings)) return &Add(serial, settings, *piece);
    }
    const TEntry* best = nullptr;
    for (const TEntry& e : Entries) {
        // Serials wrap only after 2^32 restarts: plain comparison.
        if (e.Used && e.Serial < serial && (!best || e.Serial > best->Serial)) best = &e;
    }
    return best;
}

const TScorePieces::TEntry* TScorePieces::Newest() const {
    // The last entry written is the one before Next. Adding the size first keeps the unsigned
    // index from wrapping below zero: with Next at 0 and four slots this gives 3. In an empty ring
    // that slot is unused and the result is null.
    const TEntry& e = Entries[(Next + Entries.size() - 1) % Entries.size()];
    return e.Used ? &e : nullptr;
}

// --- The view -----------------------------------------------------------------------------

TScoreView::TScoreView(TForm1& form, TScorePieces& pieces)
    : QWidget(&form, Qt::Window), Form(form), Pieces(pieces), Timer(new QTimer(this)), Menu(new QMenu(this)) {
    setObjectName(QStringLiteral("ScoreView"));
    setWindowTitle(QStringLiteral("Партитура"));
    // Closing destroys the view and its timer, so polling stops with it; the ring of pieces
    // belongs to the form and stays.
    setAttribute(Qt::WA_DeleteOnClose);
    setAttribute(Qt::WA_OpaquePaintEvent);   // every frame paints every pixel
    resize(kDefaultWidth, kDefaultHeight);

    QSettings settings = ViewSettings();
    PlayheadFixed = settings.value(kFixedKey, false).toBool();
    // The stored value may be out of range or absent: it is clamped, and the member's initial
    // value serves as the default.
    SpanSteps = std::clamp(settings.value(kSpanKey, SpanSteps).toDouble(), kMinSpan, kMaxSpan);

    QAction* save = Menu->addAction(QStringLiteral("Сохранить картинку…"));
    connect(save, &QAction::triggered, this, &TScoreView::AskAndSavePicture);
    QAction* fixed = Menu->addAction(QStringLiteral("Курсор на месте, ноты движутся"));
    fixed->setObjectName(QStringLiteral("FixedPlayhead"));
    fixed->setCheckable(true);
    fixed->setChecked(PlayheadFixed);
    // Connected after setChecked, so restoring the saved choice does not run SetFixedPlayhead and
    // write the setting back.
    connect(fixed, &QAction::toggled, this, &TScoreView::SetFixedPlayhead);

    Timer->setTimerType(Qt::PreciseTimer);
    connect(Timer, &QTimer::timeout, this, &TScoreView::Advance);
    Timer->start(kFrameMs);
    // Run once now, so the first paint has a piece, a window and a header without waiting for the
    // timer.
    Advance();
}

// One wheel notch ends up here. The clamped span is what gets stored, and FirstStep is recomputed
// at once because it depends on the span in both modes.
void TScoreView::SetSpan(double steps) {
    SpanSteps = std::clamp(steps, kMinSpan, kMaxSpan);
    ViewSettings().setValue(kSpanKey, SpanSteps);
    UpdateWindow(Playhead);
    update();
}

void TScoreView::SetFixedPlayhead(bool fixed) {
    PlayheadFixed = fixed;
    ViewSettings().setValue(kFixedKey, fixed);
    UpdateWindow(Playhead);
    update();
}

void TScoreView::Advance() {
    // Piece points into the ring, and this call may overwrite or clear its slots. Both branches
    // below set Piece again before anything reads it.
    Pieces.Update();
    if (TPlaySnapshots* snapshots = Form.PlaySnapshots()) {
        const TPlaySnapshot& newest = snapshots->Newest();
        // The clock restarts only on a new tick. Restarting it on each poll would hold the
        // playhead near the start of the tick.
        if (newest.Tick != Live.Tick) {
            Live = newest;
            SinceTick.start();
        }
    }
    const int32_t seed = Form.Seed().value_or(0);
    if (Live.Tick >= 0 && Live.TickFrames > 0) {
        // Between snapshots the playhead moves on with the clock, at most one tick.
        const double tickSeconds = static_cast<double>(Live.TickFrames) / kAppSampleRate;
        // Half a tick after the snapshot was seen, part is 0.5 and the playhead stands at Step +
        // 0.5. If the next snapshot is late, it waits at Step + 1 instead of running ahead of the
        // sound.
        const double part = std::min(SinceTick.nsecsElapsed() * 1e-9 / tickSeconds, 1.0);
        Piece = Pieces.Find(Live.PieceSerial);
        Playhead = Live.Step + part;
        const double elapsed = (static_cast<double>(Live.Frame) + part * Live.TickFrames) / kAppSampleRate;
        Header = ScoreHeaderText(seed, Piece ? Piece->Settings : Form.Settings(), elapsed,
                                 Playhead * kScoreStepSeconds, Live.Sounding);
    } else {
        // No sound: the piece in the grid is the newest one.
        Piece = Pieces.Newest();
        Playhead = -1;
        Header = ScoreHeaderText(seed, Piece ? Piece->Settings : Form.Settings(), -1, -1, -1);
    }
    UpdateWindow(Playhead);
    // Repainted only when something shown moved: the bars or the playhead by a pixel, the
    // levels (a new tick), the header, or the piece.
    const double pixelsPerStep = std::max(width() - 80, 1) / SpanSteps;
    // Positions are compared in whole pixels. In a window 960 wide with 5760 steps, 880 / 5760 is
    // about 0.15 pixels a step, so the playhead needs some 6.5 steps to change its entry.
    const TFrameKey key{std::lround(FirstStep * pixelsPerStep), std::lround(Playhead * pixelsPerStep), Live.Tick,
                        Piece ? Piece->Serial : ~0u, Header};
    if (key == Shown) return;
    Shown = key;
    ++Repaints;
    update();
}

// With a span of 5760 and the playhead at 6000, the fixed mode starts the window at 6000 - 1920 =
// 4080 and the paging mode at 5760. In fixed mode the start is negative until the playhead has
// passed a third of the span.
void TScoreView::UpdateWindow(double playhead) {
    if (playhead < 0) FirstStep = 0;
    else if (PlayheadFixed) FirstStep = playhead - SpanSteps / 3;
    else FirstStep = std::floor(playhead / SpanSteps) * SpanSteps;
}

// The scene borrows pointers to the notes and to Live, so it must be used before the next Advance
// changes them.
TScoreScene TScoreView::Scene() const {
    TScoreScene scene;
    scene.Notes = Piece ? &Piece->Notes : nullptr;
    scene.FirstStep = FirstStep;
    scene.LastStep = FirstStep + SpanSteps;
    scene.Playhead = Playhead;
    scene.Live = Live.Tick >= 0 ? &Live : nullptr;
    scene.Header = Header;
    return scene;
}

void TScoreView::PaintFrame(QPainter& painter) {
    const QRectF area = rect();
    const TScoreScene scene = Scene();
    const TScoreLayout layout = ScoreLayoutFor(area, scene);
    const QSize plot = layout.Plot.size().toSize();
    const double pixelsPerStep = layout.PixelsPerStep();

    // The bars change only with the piece, the size and the zoom: they are drawn into an image
    // a few widths wide, and each frame shows the part under the window.
    const bool inside = layout.FirstStep >= CacheFirst && layout.LastStep <= CacheLast;
    // The pointer alone cannot tell pieces apart, since a ring slot is reused, so the serial is
    // compared too.
    if (CachePiece != Piece || CacheSerial != (Piece ? Piece->Serial : ~0u) || CacheSize != plot || !inside ||
        CacheSpan != SpanSteps) {
        CachePiece = Piece;
        CacheSerial = Piece ? Piece->Serial : ~0u;
        CacheSize = plot;
        CacheSpan = SpanSteps;
        // A little room behind the window, most of it ahead, where the playhead goes.
        CacheFirst = layout.FirstStep - 0.1 * SpanSteps;
        // Opaque, so showing a part of it is a plain copy; in device pixels, so the bars stay
        // sharp on a high-density screen.
        const qreal ratio = devicePixelRatioF();
        // A plot 800 wide gets an image 2400 wide. It begins a tenth of a span behind the window,
        // so the window can move on by 1.9 spans before the bars are drawn again.
        const int logicalWidth = static_cast<int>(std::ceil(kCachedSpans * plot.width()));
        Cache = QImage(QSize(logicalWidth, plot.height()) * ratio, QImage::Format_RGB32);
        Cache.setDevicePixelRatio(ratio);
        QPainter cachePainter(&Cache);
        TScoreLayout cached = layout;
        cached.Plot = QRectF(0, 0, logicalWidth, plot.height());
        cached.FirstStep = CacheFirst;
        // Derived from the rounded-up width, so the image keeps exactly the plot's scale and the
        // bars line up with the axes.
        cached.LastStep = CacheFirst + logicalWidth / pixelsPerStep;
        CacheLast = cached.LastStep;
        static const std::vector<TScoreNote> kNone;
        PaintScoreNotes(cachePainter, cached, Piece ? Piece->Notes : kNone);
    }

    // The ground around the plot only: the image covers the plot.
    const QRectF outer[] = {{area.left(), area.top(), area.width(), layout.Plot.top() - area.top()},
                            {area.left(), layout.Plot.bottom(), area.width(), area.bottom() - layout.Plot.bottom()},
                            {area.left(), layout.Plot.top(), layout.Plot.left() - area.left(), layout.Plot.height()},
                            {layout.Plot.right(), layout.Plot.top(), area.right() - layout.Plot.right(), layout.Plot.height()}};
    for (const QRectF& part : outer) PaintScoreBackdrop(painter, part);
    const qreal ratio = Cache.devicePixelRatio();
    // Rounded to a whole device pixel, so the image is copied without resampling. Just after a
    // redraw of an 800-wide plot this is 80, or 160 at a ratio of 2.
    const double sourceX = std::round((layout.FirstStep - CacheFirst) * pixelsPerStep * ratio);
    painter.drawImage(layout.Plot.topLeft(), Cache, QRectF(sourceX, 0, plot.width() * ratio, plot.height() * ratio));
    PaintScoreAxes(painter, area, layout);
    PaintScoreLive(painter, layout, scene);
    PaintScoreHeader(painter, area, scene.Header);
}

void TScoreView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    PaintFrame(painter);
}

void TScoreView::wheelEvent(QWheelEvent* event) {
    // Qt reports 120 units for a usual notch; finer wheels send less and zoom by a fraction of it.
    // One notch up takes 5760 steps to 4608.
    const double notches = event->angleDelta().y() / 120.0;
    if (notches != 0) SetSpan(SpanSteps * std::pow(kZoomPerNotch, -notches));
    event->accept();
}

void TScoreView::contextMenuEvent(QContextMenuEvent* event) { Menu->popup(event->globalPos()); }

void TScoreView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    update();
}

bool TScoreView::SavePicture(const QString& path, QString* error) const {
    QImage image(size(), QImage::Format_RGB32);
    {
        // The inner scope ends the painter before the image is encoded.
        QPainter painter(&image);
        PaintScore(painter, QRectF(image.rect()), Scene());
    }
    // Encoded in memory, then written as every file of the programs is (output_target.h).
    QByteArray png;
    QBuffer buffer(&png);
    if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG")) {
        if (error) *error = buffer.errorString();
        return false;
    }
    const std::string failure = WriteWholeFile(QFile::encodeName(path).toStdString(),
                                               std::string_view(png.constData(), static_cast<size_t>(png.size())));
    if (!failure.empty()) {
        if (error) *error = QString::fromStdString(failure);
        return false;
    }
    return true;
}

void TScoreView::AskAndSavePicture() {
    const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("Сохранить картинку"),
                                                      QStringLiteral("партитура.png"), QStringLiteral("PNG (*.png)"));
    // An empty path means the dialog was cancelled.
    if (path.isEmpty()) return;
    QString error;
    if (!SavePicture(path, &error)) {
        QMessageBox::warning(this, QStringLiteral("Партитура"),
                             QStringLiteral("Не удалось сохранить картинку %1: %2").arg(path, error));
    }
}

// --- The menu -----------------------------------------------------------------------------

void AddScoreViewActions(TForm1& form, QMenu& menu) {
    auto* pieces = new TScorePieces(form, &form);

    auto* open = new QAction(QStringLiteral("Партитура"), &form);
    open->setObjectName(QStringLiteral("ScoreViewAction"));
    open->setShortcut(Qt::Key_F2);
    open->setShortcutContext(Qt::WindowShortcut);
    // The QPointer turns null when a closed view is deleted, so the next trigger makes a new one.
    // It is shared because the lambda is const and could not assign to a pointer captured by
    // value.
    auto view = std::make_shared<QPointer<TScoreView>>();
    QObject::connect(open, &QAction::triggered, &form, [&form, pieces, view] {
        if (!*view) *view = new TScoreView(form, *pieces);
        (*view)->show();
        (*view)->raise();
        (*view)->activateWindow();
    });
    form.addAction(open);
    menu.addAction(open);
}
