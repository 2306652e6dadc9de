// Saving what was heard: asks for a file (FLAC by default; WAV, Ogg Vorbis, Opus, MP3) and
// renders a session record into it on worker threads, with a cancellable progress dialog. The
// live sound keeps a core: the export uses at most cores - 1 threads, at a lower priority. The
// file appears under its name only when complete.
#pragma once

#include <QString>

#include "session_record.h"

class QWidget;

// The file dialog's choice, then the export. `suggested` is the file name offered (no folder,
// no extension).
void SaveHeard(QWidget& parent, const TSessionRecord& record, const QString& suggested);

// The export itself, with its progress dialog: renders `record` (for its frame count) to
// `path`. Returns an error text, empty on success or when cancelled.
QString ExportRecord(QWidget& parent, const TSessionRecord& record, const QString& path);

// Threads an export uses: every core but one, at least one.
int ExportThreads();
