// flumbarra-render --picture: the score of one whole loop of a piece as a PNG, drawn by the
// window's score painter without a display.
#pragma once

#include "render_options.h"

// The piece is the one in the grid after the start-up and every restart of `options`. Writes
// options.Picture through a temporary file renamed into place. Returns the exit status: 0, or
// 1 with one line on stderr when the file cannot be written.
int WritePicture(const TRenderOptions& options);

// Size of the picture, pixels.
constexpr int kPictureWidth = 2400, kPictureHeight = 1200;
