#include "score_painter.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <array>
#include <cmath>

namespace {

constexpr double kBaseHz = 15;                 // the composer's base; the axis is labelled from it
constexpr double kPhaseUnitsPerCycle = 16777216.0;   // phase increments count 2^-24 cycles

// Colours: one hue per branching level, the chorus voices of a note ever more transparent.
const QColor kBackground(18, 20, 28);
const QColor kGridLine(52, 56, 70);
const QColor kLabel(170, 176, 190);
const QColor kPlayhead(255, 255, 255);
const std::array<QColor, 3> kLevelColour = {QColor(74, 140, 235), QColor(60, 190, 130), QColor(235, 160, 60)};
const std::array<int, 4> kChorusAlpha = {235, 170, 120, 85};

// Bar thickness of a level, pixels, for a plot `height` pixels high.
double BarThickness(int level, double height) {
    const double scale = std::clamp(height / 600.0, 0.6, 2.0);
    static constexpr std::array<double, 3> kThickness = {7.0, 4.5, 3.0};
    return kThickness[std::clamp(level, 1, 3) - 1] * scale;
}

QFont LabelFont(double plotHeight) {
    QFont font(QStringLiteral("Sans Serif"));
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(static_cast<int>(std::clamp(plotHeight / 40.0, 10.0, 22.0)));
    return font;
}

// The copies of loop-relative step range [on, off] that fall into the window, as x ranges.
template <class Draw>
void ForEachRepeat(const TScoreLayout& layout, double on, double off, Draw&& draw) {
    const double first = std::floor((layout.FirstStep - off) / kStepCount);
    for (double k = first; on + k * kStepCount < layout.LastStep; ++k) {
        const double shift = k * kStepCount;
        if (off + shift < layout.FirstStep) continue;
        draw(layout.X(on + shift), layout.X(off + shift));
    }
}

QRectF BarRect(double x0, double x1, double y, double thickness) {
    return QRectF(x0, y - thickness / 2, std::max(x1 - x0, 1.0), thickness);
}

// The frequency a step cell's phase increment sounds at, Hz.
double PhaseStepHz(int32_t value) { return static_cast<uint32_t>(value) * static_cast<double>(kAppSampleRate) / kPhaseUnitsPerCycle; }

}  // namespace

std::vector<TScoreNote> ScoreNotes(const TPiece& piece) {
    // The chorus of a note is written as one run: note-ons at the same step on consecutive
    // tracks at the same multiple of 15 Hz, each followed by its release.
    std::vector<uint8_t> chorusOf(static_cast<size_t>(piece.Count), 0);
    int32_t previousOn = -1;
    for (int32_t i = 0; i < piece.Count; ++i) {
        const TStepCellWrite& c = piece.Cells[i];
        if (c.Value <= kReleaseCell) continue;
        if (previousOn >= 0) {
            const TStepCellWrite& p = piece.Cells[previousOn];
            const auto harmonic = [](int32_t value) { return std::lround(PhaseStepHz(value) / kBaseHz); };
            if (p.Step == c.Step && p.Track + 1 == c.Track && harmonic(p.Value) == harmonic(c.Value))
                chorusOf[i] = static_cast<uint8_t>(std::min(chorusOf[previousOn] + 1, 255));
        }
        previousOn = i;
    }

    // Per track, its cells by step; a later write to the same cell wins, as in the grid.
    struct TCell {
        int32_t Step, Value, Order;
    };
    std::vector<std::vector<TCell>> tracks(kTrackCount);
    for (int32_t i = 0; i < piece.Count; ++i) {
        const TStepCellWrite& c = piece.Cells[i];
        if (c.Track < kTrackCount && c.Step < kStepCount) tracks[c.Track].push_back({c.Step, c.Value, i});
    }
    std::vector<TScoreNote> notes;
    std::vector<TCell> grid;
    for (int32_t t = 0; t < kTrackCount; ++t) {
        auto& cells = tracks[t];
        std::stable_sort(cells.begin(), cells.end(), [](const TCell& a, const TCell& b) { return a.Step < b.Step; });
        grid.clear();
        for (const TCell& c : cells) {
            if (!grid.empty() && grid.back().Step == c.Step) grid.back() = c;
            else grid.push_back(c);
        }
        for (size_t i = 0; i < grid.size(); ++i) {
            if (grid[i].Value <= kReleaseCell) continue;
            TScoreNote n;
            n.Track = t;
            n.On = grid[i].Step;
            n.Off = kStepCount - 1;
            for (size_t j = i + 1; j < grid.size(); ++j) {
                if (grid[j].Value == kReleaseCell) { n.Off = grid[j].Step; break; }
                if (grid[j].Value > kReleaseCell) { n.Off = grid[j].Step - 1; break; }
            }
            n.Freq = static_cast<float>(PhaseStepHz(grid[i].Value));
            const double span = n.Off - n.On + 1;
            n.Level = static_cast<uint8_t>(std::clamp(static_cast<int>(std::lround(std::log2(512.0 / span))) + 1, 1, 3));
            n.Chorus = chorusOf[grid[i].Order];
            notes.push_back(n);
        }
    }
    // Drawn in this order: level 1 under its children, then by time.
    std::sort(notes.begin(), notes.end(), [](const TScoreNote& a, const TScoreNote& b) {
        return std::tie(a.Level, a.On, a.Track) < std::tie(b.Level, b.On, b.Track);
    });
    return notes;
}

double TScoreLayout::Y(double hz) const {
    const double octaves = std::log2(std::max(hz, 1e-3) / LowHz) / std::log2(HighHz / LowHz);
    return Plot.bottom() - octaves * Plot.height();
}

TScoreLayout ScoreLayoutFor(const QRectF& area, const TScoreScene& scene) {
    const QFontMetricsF metrics(LabelFont(area.height()));
    const double header = scene.Header.isEmpty() ? 0 : metrics.height() * 1.8;
    const double left = metrics.horizontalAdvance(QStringLiteral("00000 Гц")) + 8;
    const double bottom = metrics.height() * 1.6;
    TScoreLayout layout;
    // Whole pixels, so a view may keep the bars in an image of its own and copy them 1:1.
    layout.Plot = QRectF(std::round(area.left() + left), std::round(area.top() + header + 4),
                         std::max(std::round(area.width() - left - 8), 1.0),
                         std::max(std::round(area.height() - header - bottom - 8), 1.0));
    layout.FirstStep = scene.FirstStep;
    layout.LastStep = scene.LastStep > scene.FirstStep ? scene.LastStep : scene.FirstStep + 1;
    // Whole octaves of 15 Hz around the notes: half an octave below 15 Hz, and up to the
    // octave line above the highest note (at least 960 Hz).
    double highest = kBaseHz * 64;
    if (scene.Notes) {
        for (const TScoreNote& n : *scene.Notes) highest = std::max(highest, static_cast<double>(n.Freq));
    }
    layout.LowHz = kBaseHz / std::sqrt(2.0);
    layout.HighHz = kBaseHz * std::exp2(std::ceil(std::log2(highest / kBaseHz) + 0.05));
    return layout;
}

void PaintScoreNotes(QPainter& painter, const TScoreLayout& layout, const std::vector<TScoreNote>& notes) {
    painter.save();
    painter.fillRect(layout.Plot, kBackground);
    painter.setClipRect(layout.Plot);
    painter.setPen(Qt::NoPen);
    // The octave lines under the bars.
    for (double hz = kBaseHz; hz <= layout.HighHz; hz *= 2) {
        const double y = layout.Y(hz);
        painter.fillRect(QRectF(layout.Plot.left(), y - 0.5, layout.Plot.width(), 1.0), kGridLine);
    }
    const double height = layout.Plot.height();
    // Level 1 first, so the shorter notes above lie on top of their parents.
    for (const TScoreNote& n : notes) {
        QColor colour = kLevelColour[n.Level - 1];
        colour.setAlpha(kChorusAlpha[std::min<int>(n.Chorus, 3)]);
        const double y = layout.Y(n.Freq);
        const double thickness = BarThickness(n.Level, height);
        ForEachRepeat(layout, n.On, n.Off + 1.0,
                      [&](double x0, double x1) { painter.fillRect(BarRect(x0, x1, y, thickness), colour); });
    }
    painter.restore();
}

void PaintScoreAxes(QPainter& painter, const QRectF& area, const TScoreLayout& layout) {
    painter.save();
    const QFont font = LabelFont(area.height());
    painter.setFont(font);
    const QFontMetricsF metrics(font);
    painter.setPen(kLabel);
    // Frequency labels at every octave of 15 Hz, with a tick mark beside the plot.
    for (double hz = kBaseHz; hz <= layout.HighHz * 1.001; hz *= 2) {
        const double y = layout.Y(hz);
        painter.fillRect(QRectF(layout.Plot.left() - 5, y - 0.5, 5, 1.0), kLabel);
        const QString text = QStringLiteral("%1 Гц").arg(static_cast<long>(hz));
        const QRectF box(area.left(), y - metrics.height() / 2, layout.Plot.left() - area.left() - 7, metrics.height());
        painter.drawText(box, Qt::AlignRight | Qt::AlignVCenter, text);
    }
    // Minute marks below the plot, as times within the loop.
    const double stepsPerMinute = 60.0 / kScoreStepSeconds;
    const double minutesShown = (layout.LastStep - layout.FirstStep) / stepsPerMinute;
    const double every = minutesShown > 24 ? 2.0 : minutesShown > 3 ? 1.0 : minutesShown > 1 ? 0.25 : 1.0 / 12;
    const double stepEvery = every * stepsPerMinute;
    for (double k = std::ceil(layout.FirstStep / stepEvery); k * stepEvery <= layout.LastStep; ++k) {
        const double step = k * stepEvery;
        const double x = layout.X(step);
        painter.fillRect(QRectF(x - 0.5, layout.Plot.bottom(), 1.0, 5), kLabel);
        double inLoop = std::fmod(step, static_cast<double>(kStepCount));
        if (inLoop < 0) inLoop += kStepCount;
        const QString text = ClockText(inLoop * kScoreStepSeconds);
        painter.drawText(QRectF(x - 60, layout.Plot.bottom() + 5, 120, metrics.height()), Qt::AlignHCenter | Qt::AlignTop,
                         text);
    }
    painter.restore();
}

void PaintScoreLive(QPainter& painter, const TScoreLayout& layout, const TScoreScene& scene) {
    if (scene.Playhead < 0) return;
    painter.save();
    painter.setClipRect(layout.Plot);
    painter.setPen(Qt::NoPen);
    double inLoop = std::fmod(scene.Playhead, static_cast<double>(kStepCount));
    if (inLoop < 0) inLoop += kStepCount;
    if (scene.Notes && scene.Live) {
        // A note sounds now when the playhead is within it and its voice is heard: lit white
        // over its colour, as bright as the voice is loud.
        const double height = layout.Plot.height();
        for (const TScoreNote& n : *scene.Notes) {
            if (inLoop < n.On || inLoop >= n.Off + 1.0) continue;
            const float level = scene.Live->Level[n.Track];
            if (!(level > 0.001f)) continue;
            QColor colour = kLevelColour[n.Level - 1].lighter(170);
            colour.setAlpha(static_cast<int>(60 + 195 * std::min(std::sqrt(level), 1.0f)));
            const double y = layout.Y(n.Freq);
            const double thickness = BarThickness(n.Level, height) + 2;
            ForEachRepeat(layout, n.On, n.Off + 1.0,
                          [&](double x0, double x1) { painter.fillRect(BarRect(x0, x1, y, thickness), colour); });
        }
    }
    const double x = layout.X(scene.Playhead);
    painter.fillRect(QRectF(x - 1, layout.Plot.top(), 2, layout.Plot.height()), kPlayhead);
    painter.restore();
}

void PaintScoreHeader(QPainter& painter, const QRectF& area, const QString& header) {
    if (header.isEmpty()) return;
    painter.save();
    QFont font = LabelFont(area.height());
    font.setPixelSize(font.pixelSize() + 2);
    painter.setFont(font);
    painter.setPen(kLabel);
    const QFontMetricsF metrics(font);
    painter.drawText(QRectF(area.left() + 8, area.top() + 4, area.width() - 16, metrics.height() * 1.4),
                     Qt::AlignLeft | Qt::AlignVCenter, header);
    painter.restore();
}

void PaintScoreBackdrop(QPainter& painter, const QRectF& area) { painter.fillRect(area, kBackground.darker(130)); }

void PaintScore(QPainter& painter, const QRectF& area, const TScoreScene& scene) {
    PaintScoreBackdrop(painter, area);
    const TScoreLayout layout = ScoreLayoutFor(area, scene);
    static const std::vector<TScoreNote> kNone;
    PaintScoreNotes(painter, layout, scene.Notes ? *scene.Notes : kNone);
    PaintScoreAxes(painter, area, layout);
    PaintScoreLive(painter, layout, scene);
    PaintScoreHeader(painter, area, scene.Header);
}

QString ClockText(double seconds) {
    const long total = std::lround(std::floor(std::max(seconds, 0.0)));
    const long h = total / 3600, m = total / 60 % 60, s = total % 60;
    if (h > 0) return QStringLiteral("%1:%2:%3").arg(h).arg(m, 2, 10, QChar(u'0')).arg(s, 2, 10, QChar(u'0'));
    return QStringLiteral("%1:%2").arg(m, 2, 10, QChar(u'0')).arg(s, 2, 10, QChar(u'0'));
}

QString ScoreHeaderText(int32_t seed, const TComposerSettings& settings, double elapsedSeconds, double loopSeconds,
                        int32_t sounding) {
    const double loopLength = kStepCount * kScoreStepSeconds;
    QString text = QStringLiteral("Число %1   гармоники %2, %3, %4   хор %5")
                       .arg(seed)
                       .arg(settings.Harmonics[0])
                       .arg(settings.Harmonics[1])
                       .arg(settings.Harmonics[2])
                       .arg(settings.Chorus);
    if (elapsedSeconds >= 0) text += QStringLiteral("   играет %1").arg(ClockText(elapsedSeconds));
    if (loopSeconds >= 0) text += QStringLiteral("   петля %1 из %2").arg(ClockText(loopSeconds), ClockText(loopLength));
    else text += QStringLiteral("   петля %1").arg(ClockText(loopLength));
    if (sounding >= 0) text += QStringLiteral("   звучит голосов: %1").arg(sounding);
    return text;
}
