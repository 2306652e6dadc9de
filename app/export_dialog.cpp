/*
 * Saves a session record to an audio file while the window's event loop keeps running. SaveHeard
 * settles the path and hands a copy of the record to ExportRecord, which renders it in RunExport
 * on a worker thread. The two threads meet only in a TExportJob on ExportRecord's stack: the
 * worker reports frames done and its end, and a timer in a nested event loop reads them and passes
 * a cancel back. The worker is joined before ExportRecord returns.
 */
#include "export_dialog.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QProgressDialog>
#include <QStandardPaths>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <thread>

#include "beside_audio_writer.h"
#include "dialogs.h"
#include "render_pool.h"
#include "sample_rate.h"
#include "session_export.h"

namespace {

constexpr int kExportNice = 10;         // the export's threads yield to the live sound and the desktop
constexpr int kProgressSteps = 1000;    // the progress bar's resolution
constexpr int kPollMs = 50;             // how often the dialog looks at the worker

struct TFileChoice {
    const char* Filter;
    TAudioFormat Format;
    const char* Extension;
};
// The order matters: entry 0 is the preselected filter and supplies the suggested name's
// extension, and SaveHeard uses a filter's position in the dialog's list as an index into this
// table.
constexpr TFileChoice kChoices[] = {
    {"FLAC (*.flac)", TAudioFormat::Flac, ".flac"},
    {"WAV (*.wav)", TAudioFormat::Wav, ".wav"},
    {"Ogg Vorbis (*.ogg)", TAudioFormat::Ogg, ".ogg"},
    {"Opus (*.opus)", TAudioFormat::Opus, ".opus"},
    {"MP3 (*.mp3)", TAudioFormat::Mp3, ".mp3"},
};

// What the worker thread and the dialog share.
struct TExportJob {
    std::atomic<int64_t> Done{0};
    std::atomic<bool> Cancel{false};
    std::atomic<bool> Finished{false};
    std::string Error;   // written by the worker before Finished
};

void RunExport(const TSessionRecord& record, const std::string& path, TAudioFormat format, TExportJob& job) {
    // Lower priority for this thread; the pool's threads, started below, inherit it.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), kExportNice);
    std::string error;
    // With several render threads, they encode the file between their pieces of the voices.
    std::unique_ptr<TBesideAudioWriter> writer = TBesideAudioWriter::Open(path, format, TAudioFileOptions{}, error);
    if (writer) {
        TRenderPool pool(ExportThreads());
        // Declared after the pool and the writer, so it is destroyed before both: it has been
        // given pointers into them.
        TRenderSession session(record);
        session.RenderWith(&pool, writer->Beside());
        const TExportOutcome outcome = ExportSession(session, HeardFrames(record), *writer, [&job](int64_t done) {
            job.Done.store(done, std::memory_order_relaxed);
            return !job.Cancel.load(std::memory_order_relaxed);
        });
        // Other outcomes leave the error empty, so a cancelled export brings up no error box.
        if (outcome == TExportOutcome::WriteFailed || outcome == TExportOutcome::CommitFailed) error = writer->Error();
    }
    job.Error = error;
    // The release store pairs with the acquire load in the poll: whoever sees Finished set also
    // sees the Error written above.
    job.Finished.store(true, std::memory_order_release);
}

}  // namespace

int ExportThreads() { return std::max(1, TRenderPool::HardwareThreads() - 1); }

QString ExportRecord(QWidget& parent, const TSessionRecord& record, const QString& path) {
    const std::optional<TAudioFormat> format = AudioFormatFromPath(path.toStdString());
    if (!format || *format == TAudioFormat::Raw) return QStringLiteral("Неизвестный формат файла: %1").arg(path);
    // WAV sizes are 32-bit. At 4 bytes a frame, and stopping 64 bytes short of the limit, the
    // longest record let through is 1,073,741,807 frames.
    if (*format == TAudioFormat::Wav && HeardFrames(record) * 4 > 0xFFFFFFFFll - 64)
        return QStringLiteral("Файл WAV вмещает не больше 6,7 часа; выберите FLAC.");

    QProgressDialog progress(QStringLiteral("Сохранение %1…").arg(QFileInfo(path).fileName()), QStringLiteral("Отмена"),
                             0, kProgressSteps, &parent);
    progress.setObjectName(QStringLiteral("ExportProgress"));
    progress.setWindowTitle(ApplicationTitle());
    progress.setWindowModality(Qt::WindowModal);
    progress.setMinimumDuration(300);
    // Left on, these would reset and hide the dialog as soon as the bar reached 1000, although the
    // worker may still be completing the file.
    progress.setAutoReset(false);
    progress.setAutoClose(false);

    TExportJob job;
    // std::thread copies its arguments, so the record and the job go by reference wrapper; both
    // must outlive the join below.
    std::thread worker(RunExport, std::cref(record), path.toStdString(), *format, std::ref(job));
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        // Cancelling only raises the flag. The loop runs on until the worker has seen it in its
        // progress callback and set Finished.
        if (progress.wasCanceled()) job.Cancel.store(true);
        // At least 1, so an empty record does not divide by zero. With 400,000 frames, 100,000
        // done puts the bar at 250 of 1000.
        const int64_t frames = std::max<int64_t>(HeardFrames(record), 1);
        progress.setValue(static_cast<int>(job.Done.load() * kProgressSteps / frames));
        if (job.Finished.load(std::memory_order_acquire)) loop.quit();
    });
    poll.start(kPollMs);
    loop.exec();
    worker.join();
    progress.close();
    return QString::fromStdString(job.Error);
}

void SaveHeard(QWidget& parent, const TSessionRecord& record, const QString& suggested) {
    QString folder = QStandardPaths::writableLocation(QStandardPaths::MusicLocation);
    if (folder.isEmpty() || !QFileInfo(folder).isDir()) folder = QStandardPaths::writableLocation(QStandardPaths::HomeLocation);
    QStringList filters;
    for (const TFileChoice& choice : kChoices) filters << QString::fromLatin1(choice.Filter);

    QFileDialog dialog(&parent, QStringLiteral("Сохранить услышанное"), folder);
    dialog.setObjectName(QStringLiteral("SaveHeardDialog"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setNameFilters(filters);
    dialog.selectNameFilter(filters.front());
    dialog.selectFile(suggested + QString::fromLatin1(kChoices[0].Extension));
    const std::optional<QString> chosen = ChooseFile(dialog);
    if (!chosen) return;

    QString path = *chosen;
    const std::optional<TAudioFormat> named = AudioFormatFromPath(path.toStdString());
    if (!named || *named == TAudioFormat::Raw) {
        // No extension of a format: the chosen filter's.
        const int chosen = std::max<qsizetype>(0, filters.indexOf(dialog.selectedNameFilter()));
        // With "Opus (*.opus)" selected, index 3, "song" becomes "song.opus"; a filter not in the
        // list gives -1, raised to 0, hence FLAC. A recognised extension other than raw wins over
        // the filter.
        path += QString::fromLatin1(kChoices[chosen].Extension);
    }
    // FLUMBARRA_EXPORT_TEST_SECONDS (for the tests only): save that much of the session, whatever
    // was heard, so that a test can listen to the live sound through a long export.
    TSessionRecord toSave = record;
    bool testLength = false;
    const int testSeconds = qEnvironmentVariableIntValue("FLUMBARRA_EXPORT_TEST_SECONDS", &testLength);
    if (testLength && testSeconds > 0) toSave.Frames = int64_t{testSeconds} * kAppSampleRate;
    const QString error = ExportRecord(parent, toSave, path);
    if (!error.isEmpty()) ShowErrorBox(ApplicationTitle(), QStringLiteral("Не удалось сохранить: %1").arg(error));
}
