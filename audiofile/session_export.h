// A session rendered into an audio file: the loop that both flumbarra-render and the window's
// export run, chunk by chunk, with progress and a way to stop. The file appears only when it is
// complete (the writer's commit); stopped or failed, nothing is left.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "audio_file_writer.h"
#include "render_session.h"

enum class TExportOutcome { Written, Stopped, WriteFailed, CommitFailed };

// Renders `frames` frames of `session` into `writer` and commits it. After each chunk
// `progress(framesDone)` is called; returning false stops the export (the writer abandons).
// On WriteFailed and CommitFailed the reason is writer.Error().
TExportOutcome ExportSession(TRenderSession& session, int64_t frames, TAudioFileWriter& writer,
                             const std::function<bool(int64_t done)>& progress);
