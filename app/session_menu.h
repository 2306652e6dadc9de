// The window's session actions: the record of every run, saving what was heard (Ctrl+S),
// opening a saved session (Ctrl+O) and the seed and settings now playing.
#pragma once

class QMenu;
class TForm1;
class TSessionRecorder;

// Starts keeping the record of the sound the window plays and adds the actions to `menu`
// and their shortcuts to the window. The recorder is owned by the window.
TSessionRecorder* AddSessionActions(TForm1& form, QMenu& menu);
