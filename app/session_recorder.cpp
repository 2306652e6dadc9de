/*
 * Begin starts a log, points the exchange and the form at the ring, and starts a thread that moves
 * events from the ring into Held; a timer then has Drain pass them to the log. End undoes this in
 * order: reporting stops, the thread is joined, and the remaining events are taken and written.
 * The ring is emptied directly only while that thread is not running, so it has one consumer at a
 * time.
 */
#include "session_recorder.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <cstdio>

#include "form1.h"
#ifdef FLUMBARRA_HAVE_AUDIO
#include "sound_out.h"
#endif

QString SessionFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + QStringLiteral("/sessions");
}

bool LiveSoundDeviceOpen() {
#ifdef FLUMBARRA_HAVE_AUDIO
    return SoundDeviceOpen();
#else
    return false;
#endif
}

TSessionRecorder::TSessionRecorder(TForm1& form, QString folder, std::function<bool()> deviceOpen, QObject* parent)
    : QObject(parent),
      Form(form),
      Folder(std::move(folder)),
      DeviceOpen(std::move(deviceOpen)),
      Ring(std::make_unique<TSessionEventRing>()) {
    DrainTimer.setInterval(kDrainMs);
    connect(&DrainTimer, &QTimer::timeout, this, [this] { Drain(); });
}

TSessionRecorder::~TSessionRecorder() {
    // The window stops its sound before its synth and exchange go; by then End has run or the
    // ring is no longer reported to (the form outlives this object only as a shell).
    DrainTimer.stop();
    StopDraining();
}

void TSessionRecorder::StartDraining() {
    DrainerStop = false;
    Drainer = std::thread([this] {
        std::unique_lock<std::mutex> lock(DrainerLock);
        while (!DrainerStop) {
            // A stop can be set only during this wait, as the lock is held otherwise, so the ring
            // is emptied once more before the loop ends.
            DrainerWake.wait_for(lock, std::chrono::milliseconds(kRingDrainMs), [this] { return DrainerStop; });
            Held.TakeFrom(*Ring);
        }
    });
}

void TSessionRecorder::StopDraining() {
    // Both End and the destructor come here; the second call finds nothing to join.
    if (!Drainer.joinable()) return;
    {
        const std::lock_guard<std::mutex> lock(DrainerLock);
        DrainerStop = true;
    }
    DrainerWake.notify_all();
    Drainer.join();
}

void TSessionRecorder::Begin() {
    if (Keeping) End();
    if (!Form.Playing() || !Form.Seed() || !DeviceOpen()) return;
    // Events from a run before this one are not this record's.
    for (TSessionEvent e; Ring->Pop(e);) {
    }
    Held.Clear(*Ring);
    QDir().mkpath(Folder);
    const QString stem = Folder + u'/' + QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd_HH-mm-ss"));
    QString file = stem + QStringLiteral(".json");
    // A second run within the same second gets the suffix _2, so no earlier record is overwritten.
    for (int n = 2; QFileInfo::exists(file); ++n) file = stem + QStringLiteral("_%1.json").arg(n);
    Log.Begin(Form.SeedText().toStdString(), *Form.Seed(), Form.StartSettings(), file.toStdString());
    Log.Scheduled(Form.Exchange().Scheduled());
    Form.Exchange().OnComposed = [this](uint32_t n, const TComposerSettings& s) { Log.Composed(n, s); };
    Form.Exchange().ReportTo(Ring.get());
    Form.ReportFillsTo(Ring.get());
    Keeping = true;
    Failed = false;
    StartDraining();
    Drain(true);
    DrainTimer.start();
}

void TSessionRecorder::Drain(bool now) {
    if (!Keeping) return;
    const std::string error = Log.Update(Held, now);
    if (!error.empty() && !Failed) std::fprintf(stderr, "flumbarra: cannot keep the session record: %s\n", error.c_str());
    // Stays set until the next Begin, so repeated failures print one message per record.
    Failed = Failed || !error.empty();
}

void TSessionRecorder::End() {
    if (!Keeping) return;
    Form.ReportFillsTo(nullptr);
    Form.Exchange().ReportTo(nullptr);
    Form.Exchange().OnComposed = nullptr;
    // Nothing reports to the ring now: its last events, then the record.
    StopDraining();
    Held.TakeFrom(*Ring);
    // Must come before Keeping is cleared, since Drain does nothing without it.
    Drain(true);
    Keeping = false;
    DrainTimer.stop();
}
