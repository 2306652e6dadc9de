// flumbarra-render --picture: the score of one whole loop of a piece as a PNG, drawn by the
// window's score painter without a display.
#pragma once

#include "render_options.h"

// The piece is the one in the grid after the start-up and every restart of `options`. Writes
// options.Picture as -o writes its file (output_target.h). Returns the exit status: 0; 2 with
// one line on stderr when the path is refused (before anything is drawn), 1 when the writing
// fails.
int WritePicture(const TRenderOptions& options);

// Size of the picture, pixels.
constexpr int kPictureWidth = 2400, kPictureHeight = 1200;
