// The score view in the window, on the offscreen platform with a stand-in for the sound
// output: F2 opens it and it may be closed and opened again, the main window is unchanged, the
// view follows a restart at the tick the sound takes it up, the wheel zooms, the listener's
// choices are remembered, and "save picture" writes what it shows.
#include <QAction>
#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QWheelEvent>
#include <QtTest>
#include <vector>

#include "form1.h"
#include "manual_sound_output.h"
#include "score_view.h"
#include "session_record.h"
#include "spin_edit.h"
#include "window_menu.h"

namespace {

TForm1Hooks Hooks(const char* seed) {
    TForm1Hooks hooks;
    hooks.AskSeed = [text = QString::fromUtf8(seed)] { return text; };
    hooks.ShowError = [](const QString&, const QString&) {};
    hooks.Sound = TManualSoundOutput::Output();
    return hooks;
}

TScoreView* OpenView(TForm1& form) {
    QAction* open = form.findChild<QAction*>(QStringLiteral("ScoreViewAction"));
    if (!open) return nullptr;
    open->trigger();
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* view = qobject_cast<TScoreView*>(w); view && view->isVisible()) return view;
    return nullptr;
}

// The window started with its menu, four buffers played, and its score view opened.
TScoreView* PlayAndOpenView(TForm1& form) {
    form.FormCreate();
    InstallWindowMenu(form);
    TManualSoundOutput::Fill(4);
    return OpenView(form);
}

bool SameNotes(const std::vector<TScoreNote>* shown, const TPiece& piece) {
    if (!shown) return false;
    const std::vector<TScoreNote> expected = ScoreNotes(piece);
    if (shown->size() != expected.size()) return false;
    for (size_t i = 0; i < expected.size(); ++i) {
        const TScoreNote &a = (*shown)[i], &b = expected[i];
        if (a.Track != b.Track || a.On != b.On || a.Off != b.Off || a.Freq != b.Freq) return false;
    }
    return true;
}

}  // namespace

class TScoreViewTest : public QObject {
    Q_OBJECT
    QTemporaryDir Config;

private slots:
    void initTestCase() {
        // The view's remembered choices go to a folder of the test's own.
        qputenv("XDG_CONFIG_HOME", Config.path().toUtf8());
    }

    void f2OpensTheViewWhichClosesAndReopensAndTheWindowStaysAsItWas() {
        TForm1 form(Hooks("42"));
        form.FormCreate();
        InstallWindowMenu(form);
        form.show();
        const QRect geometry = form.geometry();
        const int children = form.findChildren<QWidget*>(Qt::FindDirectChildrenOnly).size();

        QAction* open = form.findChild<QAction*>(QStringLiteral("ScoreViewAction"));
        QVERIFY(open);
        QCOMPARE(open->shortcut(), QKeySequence(Qt::Key_F2));
        QCOMPARE(open->text(), QStringLiteral("Партитура"));
        for (int round = 0; round < 3; ++round) {
            QPointer<TScoreView> view = OpenView(form);
            QVERIFY(view);
            QCOMPARE(view->windowTitle(), QStringLiteral("Партитура"));
            QVERIFY(view->isWindow());
            TManualSoundOutput::Fill(3);
            view->Advance();
            QVERIFY(view->Scene().Playhead >= 0);
            view->close();
            QTRY_VERIFY(!view);   // deleted on close; the next opening makes a new one
        }
        QCOMPARE(form.geometry(), geometry);
        QCOMPARE(form.findChildren<QWidget*>(Qt::FindDirectChildrenOnly).size(), children);
        form.close();
    }

    void theViewFollowsARestartAtTheTickTheSoundTakesItUp() {
        TForm1 form(Hooks("42"));
        TScoreView* view = PlayAndOpenView(form);
        QVERIFY(view);
        view->Advance();
        const TPiece first = form.Exchange().LastComposed();
        QVERIFY(SameNotes(view->Scene().Notes, first));
        const double before = view->Scene().Playhead;
        QVERIFY(before > 0);

        form.SpinEdit4->SetValue(1);
        view->Advance();   // the header names the settings of the piece that plays, not the boxes'
        QVERIFY(view->Scene().Header.contains(QStringLiteral("хор 3")));
        form.Button1->click();   // composed, not yet taken up: the old piece still plays
        view->Advance();
        QVERIFY(SameNotes(view->Scene().Notes, first));
        QVERIFY(!SameNotes(view->Scene().Notes, form.Exchange().LastComposed()));

        TManualSoundOutput::Fill(2);   // a tick begins within two buffers and takes it up
        view->Advance();
        QVERIFY(SameNotes(view->Scene().Notes, form.Exchange().LastComposed()));
        QVERIFY(view->Scene().Playhead < before);   // from step 0 again
        QVERIFY(view->Scene().Header.contains(QStringLiteral("хор 1")));
        QVERIFY(view->Scene().Header.contains(QStringLiteral("42")));
        form.close();
    }

    // An opened session numbers its pieces from 0 again: the view shows its own start piece, not
    // the old run's piece of the same number, and its scheduled restarts at their ticks.
    void anOpenedSessionShowsItsOwnPiecesAndItsScheduledRestarts() {
        TForm1 form(Hooks("42"));
        TScoreView* view = PlayAndOpenView(form);
        QVERIFY(view);
        form.Button1->click();
        TManualSoundOutput::Fill(2);
        view->Advance();   // the old run's piece 1 plays and is shown
        QVERIFY(SameNotes(view->Scene().Notes, form.Exchange().LastComposed()));

        TSessionRecord record;
        record.SeedText = "7";
        record.Seed = 7;
        record.Restarts.push_back({3, {{2, 2, 2}, 2}, {}});
        form.PlaySession(record);
        TManualSoundOutput::Fill(1);
        view->Advance();
        QVERIFY(SameNotes(view->Scene().Notes, form.Exchange().LastComposed()));   // seed 7's start piece
        TManualSoundOutput::Fill(8);   // past tick 3
        view->Advance();
        TComposerSettings settings;
        const TPiece* scheduled = form.Exchange().ScheduledPiece(1, settings);
        QVERIFY(scheduled);
        QVERIFY(SameNotes(view->Scene().Notes, *scheduled));
        QVERIFY(view->Scene().Header.contains(QStringLiteral("хор 2")));
        form.close();
    }

    void withoutSoundTheViewShowsThePieceInTheGridAndNoPlayhead() {
        TForm1 form(Hooks("abc"));   // not a whole number: the window works without sound
        form.FormCreate();
        InstallWindowMenu(form);
        TScoreView* view = OpenView(form);
        QVERIFY(view);
        view->Advance();
        QCOMPARE(view->Scene().Playhead, -1.0);
        QVERIFY(!view->Scene().Header.contains(QStringLiteral("из")));   // no place in the loop
        form.Button1->click();   // put into the grid at once, nothing ticks
        view->Advance();
        QVERIFY(SameNotes(view->Scene().Notes, form.Exchange().LastComposed()));
        QVERIFY(!view->Scene().Notes->empty());
        QImage frame(view->size(), QImage::Format_RGB32);
        QPainter painter(&frame);
        view->PaintFrame(painter);
        form.close();
    }

    void theWheelZoomsAndTheListenersChoicesAreRemembered() {
        TForm1 form(Hooks("7"));
        form.FormCreate();
        InstallWindowMenu(form);
        TScoreView* view = OpenView(form);
        QVERIFY(view);
        view->SetFixedPlayhead(false);
        const double span = view->Span();
        QWheelEvent in(QPointF(100, 100), view->mapToGlobal(QPointF(100, 100)), QPoint(), QPoint(0, 120), Qt::NoButton,
                       Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(view, &in);
        QVERIFY(view->Span() < span);
        for (int i = 0; i < 100; ++i) QApplication::sendEvent(view, &in);
        QCOMPARE(view->Span(), 256.0);   // at most about 10 s across
        view->close();

        TScoreView* again = OpenView(form);
        QVERIFY(again);
        QCOMPARE(again->Span(), 256.0);
        QCOMPARE(again->FixedPlayhead(), false);
        // Scrolling page by page: the playhead runs across a window that stays put.
        TManualSoundOutput::Fill(20);
        again->Advance();
        const TScoreScene scene = again->Scene();
        QVERIFY(scene.Playhead >= scene.FirstStep && scene.Playhead < scene.LastStep);
        QCOMPARE(scene.FirstStep, 0.0);
        again->SetFixedPlayhead(true);
        again->SetSpan(5760);
        form.close();
    }

    void savePictureWritesWhatTheViewShows() {
        TForm1 form(Hooks("42"));
        form.FormCreate();
        InstallWindowMenu(form);
        TManualSoundOutput::Fill(10);
        TScoreView* view = OpenView(form);
        QVERIFY(view);
        view->resize(700, 400);
        view->Advance();
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("партитура.png"));
        QString error;
        QVERIFY2(view->SavePicture(path, &error), qPrintable(error));
        QImage saved(path);
        QCOMPARE(saved.size(), QSize(700, 400));
        // The frame on screen (bars copied from the view's still layer) is the picture drawn
        // directly, but for bar ends rounded to the other pixel: the layer is placed right.
        for (double playhead : {0.0, 1.0}) {
            view->SetFixedPlayhead(playhead != 0);
            view->Advance();
            QVERIFY(view->SavePicture(path, &error));
            saved = QImage(path).convertToFormat(QImage::Format_RGB32);
            QImage shown(view->size(), QImage::Format_RGB32);
            {
                QPainter painter(&shown);
                view->PaintFrame(painter);
            }
            int differing = 0;
            for (int y = 0; y < shown.height(); ++y)
                for (int x = 0; x < shown.width(); ++x) differing += shown.pixel(x, y) != saved.pixel(x, y);
            QVERIFY2(differing < shown.width() * shown.height() / 200, qPrintable(QString::number(differing)));
        }
        // A missing folder: an error, and no file anywhere.
        QVERIFY(!view->SavePicture(dir.filePath(QStringLiteral("no/such/folder.png")), &error));
        QVERIFY(!error.isEmpty());
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);
        form.close();
    }
};

QTEST_MAIN(TScoreViewTest)
#include "score_view_test.moc"
