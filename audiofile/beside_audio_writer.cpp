/*
 * Keeps frames in a ring until some thread encodes them, piece by piece, into the file writer.
 * Write copies frames in and raises queued_; Piece encodes the oldest ones and raises encoded_.
 * Piece and Pending are also lent out as callbacks through beside_, while Write on a full ring and
 * Commit call Piece themselves. The mutex covers only the counts and flags, so calls to Piece must
 * not overlap each other or a Write.
 */
#include "beside_audio_writer.h"

#include <algorithm>
#include <cstring>

std::unique_ptr<TBesideAudioWriter> TBesideAudioWriter::Open(const std::string& path, TAudioFormat format,
                                                             const TAudioFileOptions& options, std::string& error) {
    std::unique_ptr<TAudioFileWriter> writer = TAudioFileWriter::Open(path, format, options, error);
    if (!writer) return nullptr;
    return std::unique_ptr<TBesideAudioWriter>(new TBesideAudioWriter(std::move(writer)));
}

TBesideAudioWriter::TBesideAudioWriter(std::unique_ptr<TAudioFileWriter> writer)
    : writer_(std::move(writer)), queue_(2 * static_cast<size_t>(kQueueFrames)) {
    beside_.Piece = [](void* self) { return static_cast<TBesideAudioWriter*>(self)->Piece(); };
    beside_.Pending = [](void* self) { return static_cast<TBesideAudioWriter*>(self)->Pending(); };
    // The callbacks hold this address, so the object must stay where it is; Open creates it on the
    // heap and only the pointer moves.
    beside_.Context = this;
}

TBesideAudioWriter::~TBesideAudioWriter() { writer_->Abandon(); }   // nothing once committed

int64_t TBesideAudioWriter::Pending() {
    std::lock_guard<std::mutex> lock(mutex_);
    // After a failure nothing counts as pending, even with frames left in the ring, so no more
    // encoding is asked for.
    return failed_ ? 0 : queued_ - encoded_;
}

int64_t TBesideAudioWriter::Piece() {
    // One caller at a time (the render threads take turns; Write and Commit run between their
    // blocks), so the frames between encoded_ and queued_ stay put while they are encoded.
    int64_t frames;
    const int16_t* samples;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (failed_) return 0;
        const int64_t slot = encoded_ % kQueueFrames;
        // A piece stops at the ring's end to stay contiguous. With encoded_ at 260000 and queued_
        // at 263144, 3144 frames wait but only 262144 - 260000 = 2144 go now; the other 1000
        // follow from slot 0.
        frames = std::min({queued_ - encoded_, kPieceFrames, kQueueFrames - slot});
        samples = queue_.data() + 2 * slot;
    }
    if (frames <= 0) return 0;
    const bool ok = writer_->Write(samples, frames);
    std::lock_guard<std::mutex> lock(mutex_);
    // Advanced even when the write failed; failed_ makes the next call return 0.
    encoded_ += frames;
    if (!ok) {
        failed_ = true;
        error_ = writer_->Error();
    }
    return frames;
}

bool TBesideAudioWriter::Write(const int16_t* samples, int64_t frames) {
    while (frames > 0) {
        int64_t slot, n;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (failed_ || closed_) return false;
            slot = queued_ % kQueueFrames;
            // The least of what is left to copy, the free room and the run up to the ring's end;
            // only a full ring makes it 0.
            n = std::min({frames, kQueueFrames - (queued_ - encoded_), kQueueFrames - slot});
        }
        if (n == 0) {   // full: the encoding has fallen behind
            // Called with the mutex released, since Piece locks it itself. It either frees room or
            // sets failed_, which the next round returns on.
            Piece();
            continue;
        }
        std::memcpy(queue_.data() + 2 * slot, samples, sizeof(int16_t) * 2 * static_cast<size_t>(n));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queued_ += n;
        }
        samples += 2 * n;
        frames -= n;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // A call with zero frames skips the loop and still learns here of an earlier failure or
    // Commit.
    return !failed_ && !closed_;
}

bool TBesideAudioWriter::Commit() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    // Piece returns 0 both for an empty ring and after a failure, hence the check of failed_ that
    // follows.
    while (Piece() > 0) {
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (failed_) return false;
    }
    if (!writer_->Commit()) {
        error_ = writer_->Error();
        return false;
    }
    return true;
}
