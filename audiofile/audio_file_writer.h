// Writes 44100 Hz stereo 16-bit audio to a file, a device, a pipe or standard output, safely:
// a file is replaced only when complete (see output_target.h), every write and the final close
// are checked, and a writer dropped without Commit leaves the path as it was.
//
//   std::string error;
//   auto out = TAudioFileWriter::Open("piece.flac", TAudioFormat::Flac, error);
//   if (!out) fail(error);                      // checked before any audio is made
//   while (...) if (!out->Write(frames, n)) fail(out->Error());
//   if (!out->Commit()) fail(out->Error());
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "audio_format.h"

class TOutputTarget;
class TFrameEncoder;

class TAudioFileWriter {
public:
    // Opens `path` ("-" for standard output) for `format`. Null with `error` set (one line,
    // naming the path) when it cannot be written.
    static std::unique_ptr<TAudioFileWriter> Open(const std::string& path, TAudioFormat format, std::string& error);
    static std::unique_ptr<TAudioFileWriter> Open(const std::string& path, TAudioFormat format,
                                                  const TAudioFileOptions& options, std::string& error);

    ~TAudioFileWriter();   // abandons unless committed

    // Appends `frames` interleaved stereo frames (2 * frames samples). False on failure, with
    // Error() telling why; nothing more may be written then.
    bool Write(const int16_t* samples, int64_t frames);
    // Completes the format and puts the file in place. False on failure, the old file kept.
    bool Commit();
    // Stops writing and leaves the path as it was.
    void Abandon();

    const std::string& Error() const { return error_; }
    int64_t FramesWritten() const { return frames_; }

private:
    TAudioFileWriter(std::unique_ptr<TOutputTarget> target, std::unique_ptr<TFrameEncoder> encoder);
    bool Fail(const std::string& why);

    std::unique_ptr<TOutputTarget> target_;
    std::unique_ptr<TFrameEncoder> encoder_;
    std::string error_;
    int64_t frames_ = 0;
    bool failed_ = false;
};
