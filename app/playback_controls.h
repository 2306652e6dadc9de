// The window's playback controls beyond its designed ones: pause (Space and the context menu),
// the sleep timer (context menu), and the desktop's media controls (MPRIS).
#pragma once

class QMenu;
class TForm1;

// Adds the pause and sleep-timer actions to `menu` and the window, and registers the media
// player on the session bus when there is one. Call after FormCreate.
void InstallPlaybackControls(TForm1& form, QMenu& menu);
