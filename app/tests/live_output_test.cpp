// The window on the real sound output service and wave output driver, over the simulated
// device: what the device plays is what the core renders for the seed, the shut-down stops
// the stream in order, a score view may watch while it plays, and a silent run never touches
// the output.
#include <QAction>
#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QtTest>
#include <memory>
#include <thread>
#include <vector>

#include "form1.h"
#include "score_view.h"
#include "simulated_device.h"
#include "sound_out.h"
#include "startup.h"
#include "wave_out.h"
#include "window_menu.h"

namespace {

TForm1Hooks LiveHooksWithSeed(const char* seedText, int* errorsShown) {
    TForm1Hooks hooks = LiveForm1Hooks();
    hooks.AskSeed = [text = QString::fromUtf8(seedText)] { return text; };
    hooks.ShowError = [errorsShown](const QString&, const QString&) { ++*errorsShown; };
    return hooks;
}

}  // namespace

class TLiveOutputTest : public QObject {
    Q_OBJECT
private slots:
    void init() { WaveSetDevice(Device.get()); }
    void cleanup() {
        Device = std::make_unique<TSimulatedDevice>();
        WaveSetDevice(nullptr);
    }

    void playsTheSeedsPieceAndStopsInOrder() {
        int errors = 0;
        auto form = std::make_unique<TForm1>(LiveHooksWithSeed("42", &errors));
        form->FormCreate();
        QCOMPARE(errors, 0);
        QCOMPARE(SoundRefCount, 1);
        QCOMPARE(Device->Opens, 1);
        QCOMPARE(int(Device->Writes.size()), 4);   // the first four buffers, filled and queued in FormCreate
        form->show();

        const int buffers = 10;   // the four first fills and six refills on the device's thread
        for (int b = 0; b < buffers; ++b) QVERIFY(Device->PlayNext());
        std::vector<int16_t> played;
        for (const auto& data : Device->PlayedData) played.insert(played.end(), data.begin(), data.end());

        auto synth = StartSynth(42, {});
        std::vector<int16_t> expected(size_t{2} * kFillFrames * buffers);
        synth->Engine.Render(expected.data(), kFillFrames * buffers);
        QVERIFY(played == expected);

        form->close();
        QVERIFY(QTest::qWaitFor([&] { return !form->Playing() && !form->isVisible(); }, 10000));   // the drain
        QCOMPARE(SoundRefCount, 0);
        QCOMPARE(Device->Closes, 1);
        QVERIFY(!WaveInitialized);
        form.reset();   // nothing refers to the window any more
    }

    // The score view open while another thread plays the device and restarts come: the view
    // reads snapshots and composed pieces only (also run under ThreadSanitizer).
    void scoreViewWatchesWhileAnotherThreadPlays() {
        int errors = 0;
        auto form = std::make_unique<TForm1>(LiveHooksWithSeed("42", &errors));
        form->FormCreate();
        InstallWindowMenu(*form);
        form->show();
        form->findChild<QAction*>(QStringLiteral("ScoreViewAction"))->trigger();
        TScoreView* view = form->findChild<TScoreView*>();
        QVERIFY(view);
        QImage frame(view->size(), QImage::Format_RGB32);

        std::thread player([&] {
            for (int b = 0; b < 400; ++b) {
                if (!Device->PlayNext()) break;
            }
        });
        for (int i = 0; i < 60; ++i) {
            if (i % 15 == 7) form->Button1Click();
            view->Advance();
            QPainter painter(&frame);
            view->PaintFrame(painter);
        }
        player.join();
        for (int b = 0; b < 3; ++b) QVERIFY(Device->PlayNext());   // a tick after the last restart
        view->Advance();
        // Four restarts, the last taken up by the ticks played since: the view shows it.
        QVERIFY(view->Scene().Playhead >= 0);
        QCOMPARE(view->Scene().Notes->size(), ScoreNotes(form->Exchange().LastComposed()).size());
        form->close();
        QVERIFY(QTest::qWaitFor([&] { return !form->Playing() && !form->isVisible(); }, 10000));   // the drain
        form.reset();
    }

    void silentRunTouchesNoOutput() {
        int errors = 0;
        auto form = std::make_unique<TForm1>(LiveHooksWithSeed("abc", &errors));
        form->FormCreate();
        QCOMPARE(errors, 1);
        form->show();
        form->Button1Click();
        form->close();
        QVERIFY(QTest::qWaitFor([&] { return !form->Playing() && !form->isVisible(); }, 10000));   // the drain
        form.reset();
        QCOMPARE(SoundRefCount, 0);   // not -1: SoundStop is not called for a start that never was
        QCOMPARE(Device->Opens, 0);
    }

private:
    std::unique_ptr<TSimulatedDevice> Device = std::make_unique<TSimulatedDevice>();
};

QTEST_MAIN(TLiveOutputTest)
#include "live_output_test.moc"
