// An audio file encoded by the render threads themselves, between their pieces of the voices: the
// frames handed over wait in a queue, and a render thread that finds the encoding the longest work
// left encodes the next piece (TBesideWork, lent to TRenderSession::RenderWith). No thread of its
// own competes with the render threads for the cores. When the queue is full, or nothing else
// encodes it, Write and Commit encode on the calling thread. The bytes are those
// TAudioFileWriter writes; failures come back from a later Write or from Commit.
//
//   auto out = TBesideAudioWriter::Open("piece.flac", TAudioFormat::Flac, {}, error);
//   session.RenderWith(&pool, out->Beside());
//   while (...) { session.Fill(frames, n); if (!out->Write(frames, n)) fail(out->Error()); }
//   if (!out->Commit()) fail(out->Error());
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio_file_writer.h"
#include "beside_work.h"

class TBesideAudioWriter {
public:
    // Frames the queue holds (four blocks of the render threads' parts), and the frames of a
    // piece of encoding.
    static constexpr int64_t kQueueFrames = 4 * 65536;
    static constexpr int64_t kPieceFrames = 4096;

    // Opens like TAudioFileWriter::Open.
    static std::unique_ptr<TBesideAudioWriter> Open(const std::string& path, TAudioFormat format,
                                                    const TAudioFileOptions& options, std::string& error);

    ~TBesideAudioWriter();   // abandons unless committed

    // The encoding as work for the render threads; valid while this writer lives.
    const TBesideWork* Beside() const { return &beside_; }

    // Queues `frames` frames, encoding pieces first while the queue is full. Not while the
    // render threads work (between a session's Fill calls). False once a write has failed,
    // with Error() telling why.
    bool Write(const int16_t* samples, int64_t frames);
    // Encodes what is queued, then completes the file and puts it in place; nothing more may be
    // written.
    bool Commit();

    const std::string& Error() const { return error_; }

private:
    explicit TBesideAudioWriter(std::unique_ptr<TAudioFileWriter> writer);
    int64_t Piece();
    int64_t Pending();

    std::unique_ptr<TAudioFileWriter> writer_;
    std::vector<int16_t> queue_;   // a ring of kQueueFrames stereo frames
    std::mutex mutex_;             // guards the counts and the failure
    int64_t queued_ = 0;           // frames handed over (frame i in slot i % kQueueFrames)
    int64_t encoded_ = 0;          // frames encoded
    bool failed_ = false;
    bool closed_ = false;          // committed (or committing): no more frames come
    std::string error_;
    TBesideWork beside_;
};
