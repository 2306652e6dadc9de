// The window's actions beyond its designed controls: a context menu (right click anywhere on the
// window) and keyboard shortcuts. Each capability adds its actions from a file of its own; this
// is the one place that wires them into the window, so form1.cpp stays the designed window.
#pragma once

class QMenu;
class TForm1;

// Builds the context menu on the window and adds every capability's actions to it (and to the
// window, so that their shortcuts work while the window is active). Returns the menu, owned by
// the window.
QMenu* InstallWindowMenu(TForm1& form);
