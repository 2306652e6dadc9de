// The window's settings, one file for all of them (the output device, the score view's span and
// its fixed mode): QSettings under the program's own name, "flumbarra". Read from the window's
// thread only.
#pragma once

#include <QSettings>

// The settings. The first call of a run takes over what an older build wrote under the name
// "Flumbarra" (a key already set here wins) and empties that file, so each such setting is read
// exactly once from it.
QSettings AppSettings();
