// The window's listening session: one record per run of the sound, kept in the user's data
// folder (<data>/flumbarra/sessions/, named by the start time). The rendering thread hands its
// events over through a lock-free ring; a thread of this object's own empties the ring every
// kRingDrainMs into a buffer (so a busy window never costs the record its events), and the
// window's thread takes them from there and writes the record through a temporary file: when the sound starts, on every restart taken
// up, and every 2 s while frames are handed out, so a crash leaves the last complete record.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "session_log.h"

class TForm1;

// <AppLocalDataLocation>/sessions: ~/.local/share/flumbarra/sessions unless XDG_DATA_HOME says
// otherwise (no organisation name is set).
QString SessionFolder();

// Whether the live sound reached a device (false on a silent run).
bool LiveSoundDeviceOpen();

class TSessionRecorder : public QObject {
    Q_OBJECT
public:
    static constexpr int kDrainMs = 200;      // how often the window's thread takes the events
    static constexpr int kRingDrainMs = 20;   // how often the ring is emptied (it holds 23 s of fills)

    TSessionRecorder(TForm1& form, QString folder, std::function<bool()> deviceOpen, QObject* parent = nullptr);
    ~TSessionRecorder() override;

    // A new record for the sound the window now plays, written at once; on a silent run
    // (no seed, no device) nothing is kept. Ends a record already being kept.
    void Begin();
    // Takes every event handed over and writes the record when due (TSessionLog::Update).
    void Drain(bool now = false);
    // The last events, written; then no more records until the next Begin. Call once the
    // window's sound has stopped (or before its synth is replaced).
    void End();

    bool Active() const { return Keeping; }
    QString Path() const { return QString::fromStdString(Log.Path()); }
    const TSessionRecord& Record() const { return Log.Record(); }

private:
    void StartDraining();
    void StopDraining();   // joined within kRingDrainMs

    TForm1& Form;
    QString Folder;
    std::function<bool()> DeviceOpen;
    std::unique_ptr<TSessionEventRing> Ring;
    TSessionEventBuffer Held;   // the ring's events until the window's thread takes them
    std::thread Drainer;        // the ring's consumer while a record is kept
    std::mutex DrainerLock;
    std::condition_variable DrainerWake;
    bool DrainerStop = false;   // under DrainerLock
    TSessionLog Log;
    QTimer DrainTimer;
    bool Keeping = false;
    bool Failed = false;    // a write failed: said once on stderr
};
