/*
 * Alternates rendering and writing through one reused buffer of interleaved stereo samples and
 * commits only after the last chunk; with zero frames it goes straight to the commit.
 */
#include "session_export.h"

#include <algorithm>
#include <vector>

TExportOutcome ExportSession(TRenderSession& session, int64_t frames, TAudioFileWriter& writer,
                             const std::function<bool(int64_t done)>& progress) {
    constexpr int64_t kChunkFrames = 16 * kFillFrames;   // written per write call
    std::vector<int16_t> chunk(2 * kChunkFrames);
    for (int64_t done = 0; done < frames;) {
        const int64_t n = std::min(kChunkFrames, frames - done);
        session.Fill(chunk.data(), n);
        if (!writer.Write(chunk.data(), n)) return TExportOutcome::WriteFailed;
        done += n;
        // Asked after the last chunk too, so false there still abandons a fully written file.
        if (!progress(done)) {
            writer.Abandon();
            return TExportOutcome::Stopped;
        }
    }
    return writer.Commit() ? TExportOutcome::Written : TExportOutcome::CommitFailed;
}
