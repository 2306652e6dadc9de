// flumbarra-render: writes exactly what the live program plays after start-up with a seed and
// settings, rendered by the same engine in the live fill's 1024-frame calls.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <limits>
#include <vector>

#include "background_audio_writer.h"
#include "beside_audio_writer.h"
#include "render_options.h"
#include "render_pool.h"
#include "options_session.h"
#include "session_export.h"
#include "stop_signals.h"
#ifdef FLUMBARRA_LIVE_PLAY
#include "live_play.h"
#endif
#ifdef FLUMBARRA_PICTURE
#include "render_picture.h"
#endif

namespace {

// A progress line on a terminal: percent done and speed as a multiple of real time.
class TProgress {
public:
    TProgress(bool enabled, int64_t total) : enabled_(enabled), total_(total) {}

    void Update(int64_t done) {
        if (!enabled_) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - lastShown_ < std::chrono::milliseconds(250) && done < total_) return;
        lastShown_ = now;
        const double seconds = std::chrono::duration<double>(now - start_).count();
        const double speed = seconds > 0 ? done / double{kAppSampleRate} / seconds : 0.0;
        const double percent = total_ > 0 ? 100.0 * static_cast<double>(done) / static_cast<double>(total_) : 100.0;
        std::fprintf(stderr, "\rflumbarra-render: %5.1f%%  %.1fx real time ", percent, speed);
        std::fflush(stderr);
    }
    void Done() {
        if (enabled_) std::fputc('\n', stderr);
    }

private:
    bool enabled_;
    int64_t total_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point lastShown_{};
};

// Renders the session into `writer` and reports how it went.
template <class TWriter>
int ExportToWriter(const TRenderOptions& options, TRenderSession& session, TWriter& writer) {
    const int64_t total = *options.Frames;
    TProgress progress(!options.Quiet && ::isatty(STDERR_FILENO), total);
    int64_t written = 0;
    const TExportOutcome outcome = ExportSession(session, total, writer, [&](int64_t done) {
        written = done;
        progress.Update(done);
        return g_stopSignal == 0;
    });
    progress.Done();
    switch (outcome) {
        case TExportOutcome::Written:
            return 0;
        case TExportOutcome::Stopped:
            // Standard output takes raw samples, streamed as they are made.
            if (options.Output == "-")
                std::fprintf(stderr, "flumbarra-render: interrupted; %.2f s went to standard output\n",
                             static_cast<double>(written) / kAppSampleRate);
            else
                std::cerr << "flumbarra-render: interrupted; no file written\n";
            return 128 + g_stopSignal;
        case TExportOutcome::WriteFailed:
            std::cerr << "flumbarra-render: " << writer.Error() << " (check free space and permissions)\n";
            return 1;
        case TExportOutcome::CommitFailed:
            break;
    }
    std::cerr << "flumbarra-render: " << writer.Error() << '\n';
    return 1;
}

// Each render thread's part has its own copy of every scheduled piece (about 86 KB each):
// a long schedule is rendered by fewer threads, so the copies stay within 64 MB. The samples
// are the same with any number of threads.
int32_t ThreadsForSchedule(size_t restarts) {
    constexpr size_t kCopiesBytes = size_t{64} << 20;
    if (restarts == 0) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(std::clamp<size_t>(kCopiesBytes / (restarts * sizeof(TPiece)), 1, 1024));
}

int RenderToOutput(const TRenderOptions& options) {
    // The voices are rendered in parts by the threads; the samples stay the same. More threads
    // than cores only wait on each other.
    const int32_t cores = TRenderPool::HardwareThreads();
    if (options.Threads > cores) {
        std::cerr << "flumbarra-render: --threads " << options.Threads << " is more than the " << cores
                  << " cores here; using " << cores << '\n';
    }
    const int32_t threads = std::min(options.Threads > 0 ? std::min(options.Threads, cores) : cores,
                                     ThreadsForSchedule(options.Restarts.size()));
    TRenderPool pool(threads);

    // Several render threads encode the file between their pieces of the voices; a single one
    // leaves it to a thread of its own, beside the rendering of the next chunk.
    std::string error;
    std::unique_ptr<TBesideAudioWriter> beside;
    std::unique_ptr<TBackgroundAudioWriter> background;
    if (pool.Threads() > 1) {
        beside = TBesideAudioWriter::Open(options.Output, options.Format, options.FileOptions, error);
    } else {
        background = TBackgroundAudioWriter::Open(options.Output, options.Format, options.FileOptions,
                                                  kExportChunkFrames, error);
    }
    if (!beside && !background) {
        std::cerr << "flumbarra-render: " << error << '\n';
        return 2;
    }

    const std::unique_ptr<TRenderSession> session = MakeRenderSession(options);
    session->RenderWith(&pool, beside ? beside->Beside() : nullptr);
    return beside ? ExportToWriter(options, *session, *beside) : ExportToWriter(options, *session, *background);
}

}  // namespace

int main(int argc, char** argv) {
    const TRenderCommand command = ParseRenderCommand(argc, argv);
    if (!command.Run) {
        (command.ExitCode == 0 ? std::cout : std::cerr) << command.Message << '\n';
        return command.ExitCode;
    }
    const TRenderOptions& options = command.Options;
    if (!options.Picture.empty()) {
#ifdef FLUMBARRA_PICTURE
        return WritePicture(options);
#else
        std::cerr << "flumbarra-render: pictures are not available in this build (it was built without Qt)\n";
        return 2;
#endif
    }
    if (options.ListDevices) {
#ifdef FLUMBARRA_LIVE_PLAY
        return ListOutputs();
#else
        std::cerr << "flumbarra-render: live play is not available in this build\n";
        return 2;
#endif
    }
    InstallStopHandlers(!options.Play);
    int status = 0;
    if (options.Play) {
#ifdef FLUMBARRA_LIVE_PLAY
        status = PlayLive(options, g_stopSignal);
#else
        std::cerr << "flumbarra-render: live play is not available in this build\n";
        return 2;
#endif
    } else {
        status = RenderToOutput(options);
    }
    // Cleaned up after a stop signal: end by it, as the shell's convention has it.
    if (g_stopSignal) {
        std::cout.flush();
        std::fflush(nullptr);
        EndBySignal(g_stopSignal);
    }
    return status;
}
