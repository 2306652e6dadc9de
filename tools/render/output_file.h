// Writes the rendered frames to a WAV, FLAC or raw file, or raw to standard output. A file is
// written under a temporary name beside its destination and renamed only when complete, so an
// interrupted or failed render leaves no partial file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "render_options.h"

class TFrameWriter {
public:
    virtual ~TFrameWriter() = default;
    // Appends interleaved stereo frames. False on failure, with Error() telling why.
    virtual bool Write(const int16_t* samples, int64_t frames) = 0;
    // Completes the output (for a file: close and rename into place). False on failure.
    virtual bool Finish() = 0;
    const std::string& Error() const { return error_; }

protected:
    std::string error_;
};

// Opens the destination. Null with `error` set when it cannot be written.
std::unique_ptr<TFrameWriter> OpenFrameWriter(const std::string& path, TOutputFormat format, std::string& error);
