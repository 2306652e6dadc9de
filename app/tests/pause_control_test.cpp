// Pause and the sleep timer in the window's fill, on the real output service over the
// simulated device: the device plays exactly the uninterrupted piece with silence between (and
// the fades at its edges), the piece stands still while paused, and the timer's fade ends in a
// pause at its frame.
#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QSignalSpy>
#include <QtTest>
#include <memory>
#include <vector>

#include "form1.h"
#include "gain_ramp.h"
#include "pause_control.h"
#include "playback_controls.h"
#include "session_events.h"
#include "session_record.h"
#include "simulated_device.h"
#include "sound_out.h"
#include "startup.h"
#include "wave_out.h"

namespace {

using TSamples = std::vector<int16_t>;

TSamples Reference(int32_t seed, int64_t frames) {
    auto synth = StartSynth(seed, {});
    TSamples samples(size_t(2 * frames));
    synth->Engine.Render(samples.data(), static_cast<int32_t>(frames));
    return samples;
}

TSamples Frames(const TSamples& all, int64_t first, int64_t count) {
    return TSamples(all.begin() + 2 * first, all.begin() + 2 * (first + count));
}

TSamples Ramped(TSamples samples, int64_t first, TGainRamp ramp) {
    ApplyGainRamp(samples.data(), static_cast<int64_t>(samples.size() / 2), first, ramp);
    return samples;
}

void Append(TSamples& to, const TSamples& more) { to.insert(to.end(), more.begin(), more.end()); }

// Runs inside the form's fill, after the pause control read the sleep timer and before it
// decides on it: the window's thread acting at the worst moment, made repeatable.
std::function<void()> InsideTheFill;
bool TakeGapAndAct(TSoundGap& gap) {
    if (InsideTheFill) std::exchange(InsideTheFill, nullptr)();
    return SoundTakeGap(gap);
}

}  // namespace

class TPauseControlTest : public QObject {
    Q_OBJECT
private slots:
    void init() {
        Device = std::make_unique<TSimulatedDevice>();
        WaveSetDevice(Device.get());
        TForm1Hooks hooks = LiveForm1Hooks();
        // One test starts silent: a seed text that is no whole number (its error box not shown).
        const bool silent = QByteArray(QTest::currentTestFunction()).startsWith("afterASilentStart");
        hooks.AskSeed = [silent] { return silent ? QStringLiteral("abc") : QStringLiteral("42"); };
        hooks.ShowError = [](const QString&, const QString&) {};
        hooks.Sound.TakeGap = &TakeGapAndAct;
        Form = std::make_unique<TForm1>(std::move(hooks));
        Form->FormCreate();   // four buffers rendered and queued by the form's own fill
        Pause = std::make_unique<TPauseControl>(*Form, LiveSoundOutput());
        QCOMPARE(Pause->Active(), !silent);
    }
    void cleanup() {
        InsideTheFill = nullptr;
        Form->close();
        QVERIFY(QTest::qWaitFor([&] { return !Form->Playing() && !Form->isVisible(); }, 10000));   // the drain
        Pause.reset();
        Form.reset();
        WaveSetDevice(nullptr);
    }

    void pausedTheDevicePlaysSilenceAndThePieceStandsStill() {
        QSignalSpy changed(Pause.get(), &TPauseControl::PausedChanged);
        // The form's 4 buffers and 6 of the control's were rendered; 4 of these are queued.
        Play(6);
        Pause->SetPaused(true);
        QCOMPARE(changed.count(), 1);
        Play(9);                // the 4 queued, the one faded out, then 4 of silence
        QCOMPARE(Pause->FramesRendered(), int64_t{7 * kFillFrames});   // nothing rendered while paused
        Pause->SetPaused(false);
        Play(9);                // 4 more of silence queued before the resume, then the music goes on

        const TSamples reference = Reference(42, 64 * kFillFrames);
        const int64_t edge = 11 * kFillFrames;   // piece frame where the pause fell: 4 + 7 buffers
        TSamples expected = Frames(reference, 0, edge - kPauseFadeFrames);
        Append(expected, Ramped(Frames(reference, edge - kPauseFadeFrames, kPauseFadeFrames),
                                edge - kPauseFadeFrames, {edge, edge - kPauseFadeFrames}));
        Append(expected, TSamples(size_t(2 * 8 * kFillFrames)));
        const int64_t resumed = 24 * kFillFrames - static_cast<int64_t>(expected.size() / 2);
        Append(expected, Ramped(Frames(reference, edge, resumed), edge, {edge, edge + kPauseFadeFrames}));
        QCOMPARE(Played().size(), expected.size());
        QVERIFY(Played() == expected);
        QCOMPARE(changed.count(), 2);
    }

    void theSleepTimerFadesThenPausesAtItsFrame() {
        QSignalSpy changed(Pause.get(), &TPauseControl::PausedChanged);
        Pause->SetSleep(3000);   // rounded up to 3072 frames of the control's count
        QCOMPARE(Pause->SleepEnd(), std::optional<int64_t>(3 * kFillFrames));
        Play(12);
        QVERIFY(!Pause->SleepEnd());
        QCOMPARE(Pause->FramesRendered(), int64_t{3 * kFillFrames});
        QTRY_COMPARE(changed.count(), 1);   // reported on the window's thread
        QVERIFY(Pause->Paused());

        const TSamples reference = Reference(42, 16 * kFillFrames);
        const int64_t begin = 4 * kFillFrames, end = begin + 3 * kFillFrames;   // in piece frames
        TSamples expected = Frames(reference, 0, begin);
        Append(expected, Ramped(Frames(reference, begin, end - begin), begin, SleepFade(end)));
        Append(expected, TSamples(size_t(2 * 5 * kFillFrames)));
        QVERIFY(Played() == expected);
    }

    // A session opened in the window plays through the control too, and the timer's fade is
    // told to the record in the opened session's own frames.
    void anOpenedSessionKeepsTheTimerAndTellsTheRecordItsFade() {
        Play(6);
        TSessionRecord record;
        record.SeedText = "7";
        record.Seed = 7;
        Form->PlaySession(record);   // four buffers of seed 7 rendered through the control
        TSessionEventRing events;
        Form->ReportFillsTo(&events);
        Pause->SetSleep(2 * kFillFrames);
        Play(8);
        QVERIFY(Pause->Paused());
        Pause->SetPaused(false);
        Play(6);
        Form->ReportFillsTo(nullptr);
        std::vector<int64_t> sleepEnds;
        for (TSessionEvent e; events.Pop(e);)
            if (e.Kind == TSessionEvent::TKind::Sleep) sleepEnds.push_back(e.SleepEnd);
        // Set after the opened session's first 4 buffers, ran out 2 buffers later: told when the
        // music goes on.
        QCOMPARE(sleepEnds, (std::vector<int64_t>{6 * kFillFrames, -1}));
    }

    // A record that begins after the timer was set (its first drain comes later) still hears
    // where the fill began to apply it.
    void aRecordBegunLaterHearsWhereTheFadeBegan() {
        Pause->SetSleep(8 * kFillFrames);   // taken up by the control's first fill, at piece frame 4096
        Play(3);
        TSessionEventRing events;
        Form->ReportFillsTo(&events);
        Play(1);
        Form->ReportFillsTo(nullptr);
        TSessionEvent e;
        while (events.Pop(e) && e.Kind != TSessionEvent::TKind::Sleep) {
        }
        QCOMPARE(int(e.Kind), int(TSessionEvent::TKind::Sleep));
        QCOMPARE(e.Frames, int64_t{4 * kFillFrames});
        QCOMPARE(e.SleepEnd, int64_t{12 * kFillFrames});
    }

    // The window sets the timer again while the fill that ends the old one runs: the new time
    // stands (the fill's end of the old one must not wipe it), and no pause follows.
    void aTimerSetAgainAsTheOldOneEndsStands() {
        QSignalSpy paused(Pause.get(), &TPauseControl::PausedChanged);
        TSessionEventRing events;
        Form->ReportFillsTo(&events);   // a record is kept: the fill looks for gaps
        Pause->SetSleep(2 * kFillFrames);   // ends with the control's second buffer
        Play(1);
        QCOMPARE(Pause->FramesRendered(), int64_t{kFillFrames});
        InsideTheFill = [this] { Pause->SetSleep(10 * kFillFrames); };
        Play(1);   // the buffer that ends the old timer, with the window's new time set inside it
        QCOMPARE(Pause->SleepEnd(), std::optional<int64_t>(11 * kFillFrames));
        QVERIFY(!Pause->Paused());
        Play(4);   // and the music goes on: the new timer runs
        QCOMPARE(Pause->FramesRendered(), int64_t{6 * kFillFrames});
        QCOMPARE(paused.count(), 0);
        Form->ReportFillsTo(nullptr);
    }

    // A silent start (no seed), then an opened session: pause and the sleep timer follow the
    // sound that starts, in the control and in the window's menu.
    void afterASilentStartAnOpenedSessionCanPause() {
        QMenu menu;
        InstallPlaybackControls(*Form, menu);   // the window's own control, beside the fixture's
        auto* pauseAction = menu.findChild<QAction*>(QStringLiteral("PauseAction"));
        auto* sleepMenu = menu.findChild<QMenu*>(QStringLiteral("SleepMenu"));
        QVERIFY(pauseAction && sleepMenu);
        QVERIFY(!pauseAction->isEnabled() && !sleepMenu->isEnabled());

        TSessionRecord record;
        record.SeedText = "7";
        record.Seed = 7;
        Form->PlaySession(record);
        QTRY_VERIFY_WITH_TIMEOUT(pauseAction->isEnabled() && sleepMenu->isEnabled(), 5000);
        pauseAction->trigger();   // Space
        Play(8);
        QVERIFY(pauseAction->isChecked());
        QCOMPARE(Device->PlayedData.back(), std::vector<int16_t>(size_t(2 * kFillFrames)));   // silence

        QVERIFY(Pause->Active());   // the fixture's control, made before the sound, too
    }

private:
    void Play(int buffers) {
        for (int i = 0; i < buffers; ++i) QVERIFY(Device->PlayNext());
    }
    TSamples Played() const {
        TSamples all;
        for (const auto& data : Device->PlayedData) Append(all, data);
        return all;
    }

    std::unique_ptr<TSimulatedDevice> Device;
    std::unique_ptr<TForm1> Form;
    std::unique_ptr<TPauseControl> Pause;
};

QTEST_MAIN(TPauseControlTest)
#include "pause_control_test.moc"
