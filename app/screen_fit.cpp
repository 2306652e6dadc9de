/*
 * Clamps a window's frame into its screen's available area, each axis separately, and moves the
 * window only if its corner changes.
 */
#include "screen_fit.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <algorithm>

QPoint FitInside(const QRect& frame, const QRect& available) {
    const auto axis = [](int at, int size, int first, int areaSize) {
        // The outer max wins for oversized frames: size 1200 in an area of 1000 from 0 gives -200
        // or less, then 0.
        return std::max(first, std::min(at, first + areaSize - size));
    };
    return {axis(frame.x(), frame.width(), available.x(), available.width()),
            axis(frame.y(), frame.height(), available.y(), available.height())};
}

void KeepOnScreen(QWidget& window) {
    const QRect frame = window.frameGeometry();
    QScreen* screen = QGuiApplication::screenAt(frame.topLeft());
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QPoint inside = FitInside(frame, screen->availableGeometry());
    if (inside != frame.topLeft()) window.move(inside);
}
