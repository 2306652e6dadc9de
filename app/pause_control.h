// Pause and resume for the window. Where the device can hold its stream (the sound server's
// output) it is held: the sound stops within a few milliseconds, everything queued waits and
// no fill runs, so the piece stands still. Elsewhere the pause is done in the fill: it renders
// nothing, the device plays silence from the next buffer on, and a 256-frame fade at each side
// avoids a click. Either way the first sample after a resume is the one that came next, so
// what is heard is the uninterrupted piece with silence in between. The same fill applies the sleep
// timer's fade, placed by the count of frames rendered, and pauses when it ends.
//
// The window's thread asks (SetPaused, SetSleep); the audio thread's fill takes the request up
// at its next buffer. Neither waits for the other: the requests are single atomic words.
#pragma once

#include <QObject>
#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>

#include "gain_ramp.h"
#include "sound_output.h"

class QTimer;
class TForm1;
class TSessionEventRing;

class TPauseControl : public QObject {
    Q_OBJECT
public:
    // Takes over the form's fill, now and for every later start of its sound; the form's own
    // SoundFill still renders every frame. While the form has no sound (a seed that did not
    // convert) it is inactive, and becomes active when the sound starts (an opened session).
    TPauseControl(TForm1& form, TSoundOutput sound, QObject* parent = nullptr);

    // True while the form's sound runs: pausing means something. ActiveChanged tells of a change
    // within one poll (50 ms).
    bool Active() const;
    // The state asked for; the sound follows within the buffers already queued.
    bool Paused() const { return WantPaused.load(); }
    void SetPaused(bool paused);
    void TogglePaused() { SetPaused(!Paused()); }

    // The sleep timer: the fade ends `frames` rendered frames from now (rounded up to a whole
    // buffer), then the sound pauses. Frames counts music only: a pause holds the timer too.
    // 0 or less switches the timer off.
    void SetSleep(int64_t frames);
    // The frame at which the sleep fade ends (counted like FramesRendered), if a timer runs.
    std::optional<int64_t> SleepEnd() const;
    // Frames rendered since this control took over the fill.
    int64_t FramesRendered() const { return Frames.load(); }

signals:
    // The form's sound started or stopped: pause and the sleep timer mean something, or not.
    void ActiveChanged(bool active);
    // The state asked for changed, by SetPaused or by the end of the sleep timer.
    void PausedChanged(bool paused);
    // The sleep timer ran out (the sound has faded and pauses) or was switched off.
    void SleepChanged();

private:
    static constexpr int64_t kNoSleep = std::numeric_limits<int64_t>::max();

    void Fill(int32_t frames);   // the audio thread's fill handler
    void Poll();   // the window's thread: reports what the fill decided on its own
    // The audio thread: tells the session record where the sleep fade applied from this buffer
    // on ends, in the record's frames, when that changed or a new record began.
    void ReportSleep(int64_t sleepEnd, int64_t first);

    TForm1& Form;
    TSoundOutput Sound;
    std::atomic<bool> WantPaused{false};        // written by both threads (the fill: sleep's end)
    std::atomic<bool> DeviceHolds{false};       // the pause is the device's: the fill plays on
    std::atomic<int64_t> SleepEndFrame{kNoSleep};
    std::atomic<int64_t> Frames{0};             // written by the fill only
    bool FillPaused = false;                    // the audio thread's own: silence is being played
    TSessionEventRing* ReportedTo = nullptr;    // the audio thread's own: the record told last
    int64_t ReportedEnd = -1;                   // and the sleep end it was told
    int64_t AppliedEnd = kNoSleep;              // the audio thread's own: the sleep end applied,
    int64_t AppliedSince = 0;                   // since this frame of the control's count
    bool ShownActive = false;                   // the window's thread: last state reported
    bool ShownPaused = false;
    bool ShownSleep = false;
    QTimer* PollTimer = nullptr;
};
