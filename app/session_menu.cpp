#include "session_menu.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMenu>
#include <QMessageBox>

#include "dialogs.h"
#include "export_dialog.h"
#include "form1.h"
#include "session_recorder.h"

namespace {

QString SettingsText(const TComposerSettings& s) {
    return QStringLiteral("гармоники %1, %2, %3; хор %4")
        .arg(s.Harmonics[0])
        .arg(s.Harmonics[1])
        .arg(s.Harmonics[2])
        .arg(s.Chorus);
}

// The seed as typed and the settings of the piece now in the grid, shown and copied.
void ShowSeedAndSettings(TForm1& form, const TSessionRecorder& recorder) {
    QString text;
    if (!form.Seed()) {
        text = QStringLiteral("Число не задано: звука нет.");
    } else {
        const TSessionRecord& record = recorder.Record();
        const TComposerSettings playing = !recorder.Active()      ? form.Settings()
                                          : record.Restarts.empty() ? record.Settings
                                                                    : record.Restarts.back().Settings;
        text = QStringLiteral("Число: %1\nНастройки: %2").arg(form.SeedText(), SettingsText(playing));
        if (recorder.Active() && !record.Restarts.empty())
            text += QStringLiteral("\nРестартов: %1 (настройки при запуске: %2)")
                        .arg(record.Restarts.size())
                        .arg(SettingsText(record.Settings));
    }
    QApplication::clipboard()->setText(text);
    QMessageBox box(QMessageBox::Information, ApplicationTitle(), text + QStringLiteral("\n\n(скопировано в буфер обмена)"),
                    QMessageBox::Ok, &form);
    box.setObjectName(QStringLiteral("SeedAndSettingsBox"));
    box.exec();
}

// Asks for a saved session and plays it from its start; a malformed file gets an error box and
// changes nothing.
void OpenSession(TForm1& form, TSessionRecorder& recorder) {
    QDir().mkpath(SessionFolder());
    QFileDialog dialog(&form, QStringLiteral("Открыть сеанс"), SessionFolder(),
                       QStringLiteral("Сеансы (*.json);;Все файлы (*)"));
    dialog.setObjectName(QStringLiteral("OpenSessionDialog"));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    const std::optional<QString> chosen = ChooseFile(dialog);
    if (!chosen) return;
    const TSessionReadResult read = ReadSessionRecord(chosen->toStdString());
    if (!read.Record) {
        ShowErrorBox(ApplicationTitle(), QStringLiteral("Не удалось открыть сеанс: %1").arg(QString::fromStdString(read.Error)));
        return;
    }
    recorder.End();                  // the run so far keeps its record
    form.PlaySession(*read.Record);
    recorder.Begin();                // and the session played again gets one of its own
}

QAction* AddAction(TForm1& form, QMenu& menu, const QString& text, const QKeySequence& shortcut, const char* name) {
    auto* action = new QAction(text, &form);
    action->setObjectName(QString::fromLatin1(name));
    action->setShortcut(shortcut);
    action->setShortcutContext(Qt::WindowShortcut);
    form.addAction(action);   // the shortcut works while the window is active
    menu.addAction(action);
    return action;
}

}  // namespace

TSessionRecorder* AddSessionActions(TForm1& form, QMenu& menu) {
    auto* recorder = new TSessionRecorder(form, SessionFolder(), &LiveSoundDeviceOpen, &form);
    recorder->Begin();
    // The window's close stops the sound before the event loop ends: the last frames are there.
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, recorder, [recorder] { recorder->End(); });

    QAction* save = AddAction(form, menu, QStringLiteral("Сохранить услышанное…"), QKeySequence(Qt::CTRL | Qt::Key_S),
                              "SaveHeardAction");
    QObject::connect(save, &QAction::triggered, &form, [&form, recorder] {
        // What was heard up to now: the events so far, written, and that record exported.
        recorder->Drain(true);
        if (!recorder->Active()) {
            ShowErrorBox(ApplicationTitle(), QStringLiteral("Нечего сохранять: звук не играет."));
            return;
        }
        const TSessionRecord record = recorder->Record();
        SaveHeard(form, record, QFileInfo(recorder->Path()).completeBaseName());
    });

    QAction* open = AddAction(form, menu, QStringLiteral("Открыть сеанс…"), QKeySequence(Qt::CTRL | Qt::Key_O),
                              "OpenSessionAction");
    QObject::connect(open, &QAction::triggered, &form, [&form, recorder] { OpenSession(form, *recorder); });

    QAction* seed = AddAction(form, menu, QStringLiteral("Число и настройки…"), QKeySequence(Qt::CTRL | Qt::Key_I),
                              "SeedAndSettingsAction");
    QObject::connect(seed, &QAction::triggered, &form, [&form, recorder] { ShowSeedAndSettings(form, *recorder); });
    return recorder;
}
