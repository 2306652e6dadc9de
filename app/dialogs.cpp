/*
 * Runs the start-up dialogs, gets file choices and derives the program's title. AskSeedText hands
 * back raw text; TForm1::FormCreate parses it and, when that fails, calls ShowErrorBox with
 * ApplicationTitle as the caption. ChooseFile runs a dialog its caller has already set up, and
 * keeps any scripted answers in a static list that its calls use up one by one.
 */
#include "dialogs.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QInputDialog>
#include <QLineEdit>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>

const char16_t* const kSeedPromptText = u"Введите любое целое число от 0 до 10000000";

QString AskSeedText() {
    QInputDialog dialog;   // no parent: centred on the screen
    dialog.setWindowTitle(QString());
    dialog.setInputMode(QInputDialog::TextInput);
    dialog.setLabelText(QString::fromUtf16(kSeedPromptText));
    dialog.setOkButtonText(QStringLiteral("OK"));
    dialog.setCancelButtonText(QStringLiteral("Cancel"));
    dialog.setTextValue(QStringLiteral("0"));
    // QInputDialog has no setter for a length limit, so the limit goes on its inner line edit.
    // With the 0 selected, the first character typed replaces it.
    if (QLineEdit* field = dialog.findChild<QLineEdit*>()) {
        field->setMaxLength(kSeedTextMaxLength);
        field->selectAll();
    }
    return dialog.exec() == QDialog::Accepted ? dialog.textValue() : QStringLiteral("0");
}

namespace {

// A message box whose Ctrl+C copies its title, text and button, one per ruled-off line, as
// the message boxes of other desktops do (the toolkit's own does so only on some platforms).
class TErrorBox : public QMessageBox {
public:
    using QMessageBox::QMessageBox;

protected:
    void keyPressEvent(QKeyEvent* event) override {
        if (event != QKeySequence::Copy) return QMessageBox::keyPressEvent(event);
        const QString rule = QStringLiteral("---------------------------\n");
        QString copied = rule + windowTitle() + u'\n' + rule + text() + u'\n' + rule;
        // text() returns a copy, so dropping the mnemonic mark leaves the button itself alone:
        // "&OK" is copied as "OK ". The trailing space goes with trimmed() below.
        for (QAbstractButton* button : buttons()) copied += button->text().remove(u'&') + u' ';
        QGuiApplication::clipboard()->setText(copied.trimmed() + u'\n' + rule);
    }
};

}  // namespace

std::optional<QString> ChooseFile(QFileDialog& dialog) {
    static QStringList testChoices = [] {
        QStringList lines = qEnvironmentVariable("FLUMBARRA_TEST_FILE_CHOICES").split(u'\n');
        // Splitting an empty string yields one empty line, which would otherwise count as a Cancel
        // and swallow the first dialog.
        if (lines.size() == 1 && lines.front().isEmpty()) lines.clear();   // unset or empty: none
        return lines;
    }();
    if (!testChoices.isEmpty()) {
        const QString path = testChoices.takeFirst();
        if (path.isEmpty()) return std::nullopt;
        return path;
    }
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return dialog.selectedFiles().front();
}

void ShowErrorBox(const QString& title, const QString& message) {
    TErrorBox box(QMessageBox::Critical, title, message, QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText);   // the text as typed, never read as markup
    box.setTextInteractionFlags(Qt::TextSelectableByMouse);
    box.exec();
}

QString ApplicationTitle(const QString& programFileName) {
    const QString name = programFileName.section(u'.', 0, 0);
    return name.left(1) + name.mid(1).toLower();
}

QString ApplicationTitle() {
    return ApplicationTitle(QFileInfo(QCoreApplication::applicationFilePath()).fileName());
}
