// An audio file written on a thread of its own, so that encoding (FLAC's costs about a third of
// what rendering the same frames costs) runs beside the rendering of the next frames. The bytes
// are those TAudioFileWriter writes; failures come back from a later Write or from Commit.
//
//   auto out = TBackgroundAudioWriter::Open("piece.flac", TAudioFormat::Flac, 16384, error);
//   while (...) if (!out->Write(frames, n)) fail(out->Error());   // n <= 16384
//   if (!out->Commit()) fail(out->Error());
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio_file_writer.h"

class TBackgroundAudioWriter {
public:
    // Opens like TAudioFileWriter::Open; `blockFrames` is the most frames one Write passes.
    static std::unique_ptr<TBackgroundAudioWriter> Open(const std::string& path, TAudioFormat format,
                                                        const TAudioFileOptions& options, int64_t blockFrames,
                                                        std::string& error);

    ~TBackgroundAudioWriter();   // stops the thread; abandons unless committed

    // Copies `frames` frames (at most blockFrames) for the writing thread, waiting while it is
    // a few blocks behind. False once a write has failed, with Error() telling why.
    bool Write(const int16_t* samples, int64_t frames);
    // Waits until everything is written, then completes the file and puts it in place.
    bool Commit();

    const std::string& Error() const { return error_; }

private:
    // Blocks in flight: a renderer that hands over several chunks at once (a burst) goes on
    // without waiting while the last is still being written.
    static constexpr int kBlocks = 8;

    TBackgroundAudioWriter(std::unique_ptr<TAudioFileWriter> writer, int64_t blockFrames);
    void WriteLoop();
    void Stop();

    std::unique_ptr<TAudioFileWriter> writer_;   // used by the writing thread until it stops
    int64_t blockFrames_;
    std::vector<int16_t> blocks_[kBlocks];
    int64_t frames_[kBlocks] = {};
    std::mutex mutex_;
    std::condition_variable changed_;
    int64_t queued_ = 0;     // blocks handed over (block i % kBlocks), guarded by mutex_
    int64_t written_ = 0;    // blocks written, guarded by mutex_
    bool closing_ = false;   // no more blocks come, guarded by mutex_
    bool failed_ = false;    // a write failed, guarded by mutex_
    std::string error_;
    std::thread thread_;
};
