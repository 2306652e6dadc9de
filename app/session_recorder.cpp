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
}

void TSessionRecorder::Begin() {
    if (Keeping) End();
    if (!Form.Playing() || !Form.Seed() || !DeviceOpen()) return;
    // Events from a run before this one are not this record's.
    for (TSessionEvent e; Ring->Pop(e);) {
    }
    Log.Begin(Form.SeedText().toStdString(), *Form.Seed(), Form.Synth()->Composer.Settings);
    Form.Exchange().OnComposed = [this](uint32_t n, const TComposerSettings& s) { Log.Composed(n, s); };
    Form.Exchange().ReportTo(Ring.get());
    Form.ReportFillsTo(Ring.get());

    QDir().mkpath(Folder);
    const QString stem = Folder + u'/' + QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd_HH-mm-ss"));
    File = stem + QStringLiteral(".json");
    for (int n = 2; QFileInfo::exists(File); ++n) File = stem + QStringLiteral("_%1.json").arg(n);
    Keeping = true;
    Failed = false;
    FramesWritten = -1;
    Write();
    DrainTimer.start();
}

void TSessionRecorder::Drain(bool now) {
    if (!Keeping) return;
    bool restarted = false;
    for (TSessionEvent e; Ring->Pop(e);) restarted = Log.Take(e) || restarted;
    if (Ring->DroppedCount() > 0) {
        // A lost restart would make the record play something else: keep what is certain.
        std::fprintf(stderr, "flumbarra: session events were lost; the record ends at %lld frames\n",
                     static_cast<long long>(FramesWritten));
        End();
        return;
    }
    if (restarted || (Log.Record().Frames != FramesWritten && (now || SinceWrite.elapsed() >= kFramesWriteMs)))
        Write();
}

void TSessionRecorder::End() {
    if (!Keeping) return;
    Form.ReportFillsTo(nullptr);
    Form.Exchange().ReportTo(nullptr);
    Form.Exchange().OnComposed = nullptr;
    Drain(true);
    Keeping = false;
    DrainTimer.stop();
}

void TSessionRecorder::Write() {
    const std::string error = WriteSessionRecord(File.toStdString(), Log.Record());
    SinceWrite.start();
    if (error.empty()) {
        FramesWritten = Log.Record().Frames;
        return;
    }
    if (!Failed) std::fprintf(stderr, "flumbarra: cannot keep the session record: %s\n", error.c_str());
    Failed = true;
}
