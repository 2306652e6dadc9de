// The window's choice of audio output: "Устройство вывода" in the context menu lists the sound
// server's outputs and the default; the choice moves the running sound at once and is kept in
// the settings (QSettings) for the next start.
#pragma once

class QMenu;
class TForm1;

// Before the sound starts: the remembered output, or the default. A remembered output that is
// gone gives one line on stderr and the default.
void ChooseStartupOutput();

// Adds "Устройство вывода" to `menu`.
void AddDeviceMenu(TForm1& form, QMenu& menu);
