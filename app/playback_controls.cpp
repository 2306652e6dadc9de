#include "playback_controls.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QKeyEvent>
#include <QMenu>
#include <cstdlib>

#include "device_menu.h"
#include "form1.h"
#include "mpris_player.h"
#include "pause_control.h"
#include "startup.h"

namespace {

// Space pauses wherever the focus is in the window. The spin edits' text fields would take
// it for typing (and reject it: they hold digits only), so it is kept from them.
class TSpaceForPause : public QObject {
public:
    TSpaceForPause(TForm1& form) : QObject(&form), Form(form) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::ShortcutOverride && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Space &&
            static_cast<QKeyEvent*>(event)->modifiers() == Qt::NoModifier) {
            auto* widget = qobject_cast<QWidget*>(watched);
            if (widget && widget->window() == &Form) return true;   // not accepted: the shortcut runs
        }
        return false;
    }

private:
    TForm1& Form;
};

constexpr int kSleepMinutes[] = {15, 30, 60, 90};

// FLUMBARRA_SLEEP_TEST_SECONDS (for the tests only): start the sleep timer at once, ending
// after that many seconds of music.
void StartTestSleep(TPauseControl& pause) {
    const char* text = std::getenv("FLUMBARRA_SLEEP_TEST_SECONDS");
    if (!text) return;
    char* end = nullptr;
    const double seconds = std::strtod(text, &end);
    if (end != text && *end == '\0' && seconds > 0 && seconds < 1e6)
        pause.SetSleep(static_cast<int64_t>(seconds * kAppSampleRate));
}

void AddSleepMenu(QMenu& menu, TPauseControl& pause) {
    QMenu* sleep = menu.addMenu(QStringLiteral("Таймер сна"));
    sleep->setObjectName(QStringLiteral("SleepMenu"));
    auto* group = new QActionGroup(sleep);
    QAction* off = sleep->addAction(QStringLiteral("Выключен"));
    off->setObjectName(QStringLiteral("SleepOff"));
    off->setCheckable(true);
    off->setChecked(true);
    group->addAction(off);
    QObject::connect(off, &QAction::triggered, &pause, [&pause] { pause.SetSleep(0); });
    for (int minutes : kSleepMinutes) {
        QAction* item = sleep->addAction(QStringLiteral("Через %1 минут").arg(minutes));
        item->setObjectName(QStringLiteral("Sleep%1").arg(minutes));
        item->setCheckable(true);
        group->addAction(item);
        QObject::connect(item, &QAction::triggered, &pause, [&pause, minutes] {
            pause.SetSleep(int64_t{minutes} * 60 * kAppSampleRate);
        });
    }
    // The timer ran out (or was switched off): the menu shows it off again.
    QObject::connect(&pause, &TPauseControl::SleepChanged, off, [&pause, off] {
        if (!pause.SleepEnd()) off->setChecked(true);
    });
    sleep->setEnabled(pause.Active());
    QObject::connect(&pause, &TPauseControl::ActiveChanged, sleep, &QMenu::setEnabled);
}

}  // namespace

void InstallPlaybackControls(TForm1& form, QMenu& menu) {
    auto* pause = new TPauseControl(form, LiveSoundOutput(), &form);

    QAction* pauseAction = menu.addAction(QStringLiteral("Пауза"));
    pauseAction->setObjectName(QStringLiteral("PauseAction"));
    pauseAction->setCheckable(true);
    pauseAction->setShortcut(Qt::Key_Space);
    pauseAction->setShortcutContext(Qt::WindowShortcut);
    pauseAction->setEnabled(pause->Active());
    // A silent start, then an opened session: the pause follows the sound.
    QObject::connect(pause, &TPauseControl::ActiveChanged, pauseAction, &QAction::setEnabled);
    form.addAction(pauseAction);
    QObject::connect(pauseAction, &QAction::triggered, pause, [pause](bool checked) { pause->SetPaused(checked); });
    QObject::connect(pause, &TPauseControl::PausedChanged, pauseAction, &QAction::setChecked);
    qApp->installEventFilter(new TSpaceForPause(form));

    AddSleepMenu(menu, *pause);
    AddDeviceMenu(form, menu);
    StartTestSleep(*pause);
    InstallMprisPlayer(form, pause);
}
