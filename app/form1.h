// The main window: four settings for the composer, the restart button and a decorative label.
// Creating the window and calling FormCreate is the program's start-up; closing it stops the
// sound.
#pragma once

#include <QWidget>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "fractal_composer.h"
#include "piece_exchange.h"
#include "play_snapshot.h"
#include "session_events.h"
#include "session_record.h"
#include "sound_output.h"
#include "startup.h"

class QEventLoopLocker;
class QGroupBox;
class QLabel;
class QPushButton;
class TSpinEdit;

// What the window asks of the world outside, replaceable in tests.
struct TForm1Hooks {
    std::function<QString()> AskSeed;                                      // the seed prompt
    std::function<void(const QString& title, const QString& message)> ShowError;
    TSoundOutput Sound;
};
TForm1Hooks LiveForm1Hooks();

class TForm1 : public QWidget {
    Q_OBJECT
public:
    explicit TForm1(TForm1Hooks hooks = LiveForm1Hooks());
    ~TForm1() override;

    // The controls, each also under its own object name.
    QGroupBox* GroupBox1;
    QLabel* Label1;
    QLabel* Label2;
    QLabel* Label3;
    QLabel* Label4;
    QLabel* Label5;
    TSpinEdit* SpinEdit1;
    TSpinEdit* SpinEdit2;
    TSpinEdit* SpinEdit3;
    TSpinEdit* SpinEdit4;
    QPushButton* Button1;

    // Start-up: the synth with its patch and pans, the seed prompt, the first piece, the fill
    // handler, the native window and the sound output. A seed text that is not a whole number
    // shows the error box and leaves the window without sound.
    void FormCreate();
    // The restart: a new piece from the generator's current state with the current settings,
    // beginning at track 0; the sound plays on and takes it up at its next tick.
    void Button1Click();
    // Shut-down: clears the fill handler, and 500 ms later, on the event loop (which runs on
    // meanwhile), stops the sound output; the application does not quit before that stop. Does
    // nothing when the sound was never started, is stopping or is already stopped. A close
    // request while playing hides the window at once and closes it after that stop.
    void FormClose();
    // The fill handler: `frames` frames of the engine (1024 from the sound output) into its buffer.
    void SoundFill(int32_t frames);
    // Plays a saved session from its start: the sound stops, the synth starts again with the
    // record's seed and settings (the spin edits show them), the record's restarts are made at
    // their ticks unless Рестарт is clicked first, and the sound starts again.
    void PlaySession(const TSessionRecord& record);

    // The spin edits' current values as the composer's settings.
    TComposerSettings Settings() const;

    bool Playing() const { return SoundStarted && !SoundStopped; }
    TFlumbarraSynth* Synth() const { return SynthPtr.get(); }
    const TPieceExchange& Exchange() const { return *ExchangePtr; }
    // What the sound plays now, published once a tick; null while no sound was started.
    TPlaySnapshots* PlaySnapshots() { return SoundStarted ? &PublisherPtr->Snapshots() : nullptr; }
    TPieceExchange& Exchange() { return *ExchangePtr; }
    // The seed prompt's text as typed, and its value (none when it is no whole number).
    const QString& SeedText() const { return SeedTyped; }
    std::optional<int32_t> Seed() const { return SeedValue; }
    // The settings the sound started with.
    const TComposerSettings& StartSettings() const { return SoundStartSettings; }
    // Any thread: after every fill the frames handed out so far go to `events` (null: nowhere).
    void ReportFillsTo(TSessionEventRing* events) { FillEvents.store(events, std::memory_order_release); }
    TSessionEventRing* FillsReportedTo() const { return FillEvents.load(std::memory_order_acquire); }
    // The handler the sound output calls, now and whenever the sound starts again: SoundFill, or
    // a control that wraps it (pause, sleep timer).
    void SetFillHandler(TSoundFillEvent fill);

protected:
    void closeEvent(QCloseEvent* event) override;
    void moveEvent(QMoveEvent* event) override;

private:
    TForm1Hooks Hooks;
    std::unique_ptr<TFlumbarraSynth> SynthPtr;     // the engine, the sequencer and TrackCursor
    std::unique_ptr<TPieceExchange> ExchangePtr;   // restarts handed to the rendering thread
    std::unique_ptr<TPlaySnapshotPublisher> PublisherPtr;   // what plays, for the score view
    QString SeedTyped;
    std::optional<int32_t> SeedValue;
    TComposerSettings SoundStartSettings;
    std::atomic<TSessionEventRing*> FillEvents{nullptr};
    TSoundFillEvent FillHandler;
    bool SoundStarted = false;
    bool SoundStopped = false;
    bool OuterSizeFitted = false;
    std::unique_ptr<QEventLoopLocker> CloseLock;   // held from the close until the output stops
    bool CloseHeld = false;                        // a close request waits for that stop
};
