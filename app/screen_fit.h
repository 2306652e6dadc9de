// Keeps the window wholly on its screen: it stays at its designed position unless that leaves
// part of it outside the screen's available area (a large scale factor on a small screen, a
// panel in the way); then it moves just inside. Its size is never changed.
#pragma once

#include <QPoint>
#include <QRect>

class QWidget;

// The top-left corner for `frame` (outer geometry, logical pixels) that keeps it inside
// `available`, moving it as little as possible; a frame larger than the area is put at the
// area's top-left corner, so that its title bar stays reachable.
QPoint FitInside(const QRect& frame, const QRect& available);

// Moves the top-level `window` (not yet shown; its outer size is its size) into the available
// area of the screen its designed position is on (the primary screen when none is).
void KeepOnScreen(QWidget& window);
