// The two modal dialogs of start-up: the seed prompt and the error box for a seed text that
// is not a whole number.
#pragma once

#include <QString>
#include <optional>

class QFileDialog;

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

// Shows a file dialog set up by the caller and gives the file chosen, or nothing for Cancel.
// For the tests only, FLUMBARRA_TEST_FILE_CHOICES (read at the first file dialog of a run) holds
// the answers of the run's file dialogs, one path a line, in order: each dialog takes the next
// line instead of showing (an empty line is Cancel); once they are used up, dialogs show again.
std::optional<QString> ChooseFile(QFileDialog& dialog);
