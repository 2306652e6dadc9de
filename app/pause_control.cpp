#include "pause_control.h"

#include <QTimer>
#include <algorithm>

#include "form1.h"
#include "session_events.h"
#include "startup.h"

namespace {

constexpr int kPollMs = 50;   // how soon the window hears of the sleep timer's end

}  // namespace

TPauseControl::TPauseControl(TForm1& form, TSoundOutput sound, QObject* parent)
    : QObject(parent), Form(form), Sound(sound) {
    // The fill is ours from now on, and whenever the form starts its sound again (an opened
    // session after a silent start included).
    Form.SetFillHandler(TSoundFillEvent::Bind<&TPauseControl::Fill>(this));
    ShownActive = Active();
    PollTimer = new QTimer(this);
    connect(PollTimer, &QTimer::timeout, this, &TPauseControl::Poll);
    PollTimer->start(kPollMs);
}

bool TPauseControl::Active() const { return Form.Playing(); }

void TPauseControl::SetPaused(bool paused) {
    if (!Active()) return;
    if (paused) {
        // Where the device can hold its stream, it stops now and what it has queued waits;
        // elsewhere the fill plays silence from the next buffer on.
        DeviceHolds.store(Sound.Hold && Sound.Hold(true));
        WantPaused.store(true);
    } else {
        const bool held = DeviceHolds.exchange(false);
        WantPaused.store(false);
        if (held) Sound.Hold(false);
    }
    Poll();
}

void TPauseControl::SetSleep(int64_t frames) {
    if (!Active()) return;
    if (frames <= 0) {
        SleepEndFrame.store(kNoSleep);
    } else {
        const int64_t end = Frames.load() + frames;
        SleepEndFrame.store((end + kFillFrames - 1) / kFillFrames * kFillFrames);
    }
    Poll();
}

std::optional<int64_t> TPauseControl::SleepEnd() const {
    const int64_t end = SleepEndFrame.load();
    if (end == kNoSleep) return std::nullopt;
    return end;
}

void TPauseControl::Fill(int32_t frames) {
    const bool pause = WantPaused.load() && !DeviceHolds.load();
    if (pause && FillPaused) return;   // silence: the buffer is already cleared
    const int64_t first = Frames.load(std::memory_order_relaxed);
    const int64_t next = first + frames;
    const int64_t sleepEnd = SleepEndFrame.load();   // once a buffer: the fade heard and the one recorded agree
    ReportSleep(sleepEnd, first);
    Form.SoundFill(frames);
    int16_t* buffer = *Sound.Buffer;
    if (pause) {
        ApplyGainRamp(buffer, frames, first, {next, next - kPauseFadeFrames});
    } else if (FillPaused) {
        ApplyGainRamp(buffer, frames, first, {first, first + kPauseFadeFrames});
    }
    FillPaused = pause;
    if (sleepEnd != kNoSleep) {
        ApplyGainRamp(buffer, frames, first, SleepFade(sleepEnd));
        if (next >= sleepEnd) {
            // Faded out: the timer is spent and the sound pauses from the next buffer on. The
            // window may have set the timer again (or off) since this buffer read it: its word
            // then stands, no pause follows, and the next buffer fades in from this silence.
            int64_t expected = sleepEnd;
            if (SleepEndFrame.compare_exchange_strong(expected, kNoSleep)) WantPaused.store(true);
            FillPaused = true;
        }
    }
    Frames.store(next);
}

void TPauseControl::ReportSleep(int64_t sleepEnd, int64_t first) {
    // Where the fill took up the sleep end it applies, so that a record that begins later (the
    // timer may be set before the record's first drain) still hears where its fade began.
    if (sleepEnd != AppliedEnd) {
        AppliedEnd = sleepEnd;
        AppliedSince = first;
    }
    TSessionEventRing* events = Form.FillsReportedTo();
    if (!events) return;
    // The record counts the frames of its own run, which starts again with an opened session.
    const int64_t played = Form.Synth()->Engine.PlayPos;
    const int64_t end = sleepEnd == kNoSleep ? -1 : played + (sleepEnd - first);
    const bool newRecord = events != ReportedTo;
    if (!newRecord && end == ReportedEnd) return;
    ReportedTo = events;
    ReportedEnd = end;
    if (newRecord && end < 0) return;   // a record starts without a timer
    TSessionEvent event;
    event.Kind = TSessionEvent::TKind::Sleep;
    event.Frames = std::max<int64_t>(0, played - (first - AppliedSince));
    event.SleepEnd = end;
    events->Push(event);
}

void TPauseControl::Poll() {
    const bool active = Active();
    if (active != ShownActive) {
        ShownActive = active;
        emit ActiveChanged(active);
    }
    const bool paused = WantPaused.load();
    const bool sleeping = SleepEndFrame.load() != kNoSleep;
    if (paused != ShownPaused) {
        ShownPaused = paused;
        emit PausedChanged(paused);
    }
    if (sleeping != ShownSleep) {
        ShownSleep = sleeping;
        emit SleepChanged();
    }
}
