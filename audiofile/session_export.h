// A session rendered into an audio file: the loop that both flumbarra-render and the window's
// export run, chunk by chunk, with progress and a way to stop. The file appears only when it is
// complete (the writer's commit); stopped or failed, the caller drops the writer, which
// abandons it, and nothing is left.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include "render_session.h"

enum class TExportOutcome { Written, Stopped, WriteFailed, CommitFailed };

// Frames rendered and handed to the writer per Write call.
constexpr int64_t kExportChunkFrames = 16 * kFillFrames;

// Renders `frames` frames of `session` into `writer` (a TAudioFileWriter, or the
// TBackgroundAudioWriter that encodes beside the rendering) and commits it. After each chunk
// `progress(framesDone)` is called; returning false stops the export. On WriteFailed and
// CommitFailed the reason is writer.Error().
template <class TWriter>
TExportOutcome ExportSession(TRenderSession& session, int64_t frames, TWriter& writer,
                             const std::function<bool(int64_t done)>& progress) {
    std::vector<int16_t> chunk(2 * kExportChunkFrames);
    for (int64_t done = 0; done < frames;) {
        const int64_t n = std::min(kExportChunkFrames, frames - done);
        session.Fill(chunk.data(), n);
        if (!writer.Write(chunk.data(), n)) return TExportOutcome::WriteFailed;
        done += n;
        if (!progress(done)) return TExportOutcome::Stopped;
    }
    return writer.Commit() ? TExportOutcome::Written : TExportOutcome::CommitFailed;
}
