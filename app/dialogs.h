// The two modal dialogs of start-up: the seed prompt and the error box for a seed text that
// is not a whole number.
#pragma once

#include <QString>

// The seed prompt's text, and the most characters its field takes.
extern const char16_t* const kSeedPromptText;
constexpr int kSeedTextMaxLength = 255;

// Shows the seed prompt, centred on the screen, with an empty caption and "0" selected in its
// field. Returns the edited text for OK or Enter, and "0" for Cancel, Escape or closing.
QString AskSeedText();

// The modal error box: stop icon, one OK button, `title`, `message` shown as plain text.
void ShowErrorBox(const QString& title, const QString& message);

// The application's title from a program file's name: the name up to its first dot, every
// letter after the first in lower case ("flumbarra", "FLUMBARRA.EXE" -> "Flumbarra").
QString ApplicationTitle(const QString& programFileName);

// The title of this program, from the name of the running executable.
QString ApplicationTitle();
