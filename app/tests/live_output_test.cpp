// The window on the real sound output service and wave output driver, over the simulated
// device: what the device plays is what the core renders for the seed, the shut-down stops
// the stream in order, and a silent run never touches the output.
#include <QApplication>
#include <QtTest>
#include <memory>
#include <vector>

#include "form1.h"
#include "simulated_device.h"
#include "sound_out.h"
#include "startup.h"
#include "wave_out.h"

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

        QVERIFY(form->close());
        QCOMPARE(SoundRefCount, 0);
        QCOMPARE(Device->Closes, 1);
        QVERIFY(!WaveInitialized);
        form.reset();   // nothing refers to the window any more
    }

    void silentRunTouchesNoOutput() {
        int errors = 0;
        auto form = std::make_unique<TForm1>(LiveHooksWithSeed("abc", &errors));
        form->FormCreate();
        QCOMPARE(errors, 1);
        form->show();
        form->Button1Click();
        QVERIFY(form->close());
        form.reset();
        QCOMPARE(SoundRefCount, 0);   // not -1: SoundStop is not called for a start that never was
        QCOMPARE(Device->Opens, 0);
    }

private:
    std::unique_ptr<TSimulatedDevice> Device = std::make_unique<TSimulatedDevice>();
};

QTEST_MAIN(TLiveOutputTest)
#include "live_output_test.moc"
