/*
 * Hands audio from the caller to a writing thread through a ring of fixed-size blocks. Write
 * copies frames into the next free block and raises queued_; WriteLoop encodes blocks in the same
 * order and raises written_, and the difference is the number of blocks in use. One condition
 * variable serves both directions. The file writer belongs to the thread until Stop has joined it,
 * so Commit and the destructor call Stop first.
 */
#include "background_audio_writer.h"

#include <algorithm>
#include <cstring>

std::unique_ptr<TBackgroundAudioWriter> TBackgroundAudioWriter::Open(const std::string& path, TAudioFormat format,
                                                                     const TAudioFileOptions& options,
                                                                     int64_t blockFrames, std::string& error) {
    std::unique_ptr<TAudioFileWriter> writer = TAudioFileWriter::Open(path, format, options, error);
    if (!writer) return nullptr;
    return std::unique_ptr<TBackgroundAudioWriter>(new TBackgroundAudioWriter(std::move(writer), blockFrames));
}

// A block size below 1 becomes 1, as Write would otherwise never advance. The blocks get their
// size before the thread starts to use them.
TBackgroundAudioWriter::TBackgroundAudioWriter(std::unique_ptr<TAudioFileWriter> writer, int64_t blockFrames)
    : writer_(std::move(writer)), blockFrames_(std::max<int64_t>(1, blockFrames)) {
    for (std::vector<int16_t>& block : blocks_) block.resize(2 * static_cast<size_t>(blockFrames_));
    thread_ = std::thread([this] { WriteLoop(); });
}

TBackgroundAudioWriter::~TBackgroundAudioWriter() {
    Stop();
    writer_->Abandon();   // nothing once committed
}

void TBackgroundAudioWriter::Stop() {
    // Already joined: the destructor comes here again after a Commit.
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

bool TBackgroundAudioWriter::Write(const int16_t* samples, int64_t frames) {
    for (int64_t done = 0; done < frames;) {   // more than a block goes in pieces
        // With blocks of 16384 frames, 40000 frames go as 16384, 16384 and 7232.
        const int64_t n = std::min(frames - done, blockFrames_);
        int64_t slot;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // With 10 blocks queued and 3 written, 7 are in use, so the next goes into slot 10 % 8
            // = 2.
            changed_.wait(lock, [&] { return failed_ || closing_ || queued_ - written_ < kBlocks; });
            if (failed_ || closing_) return false;
            slot = queued_ % kBlocks;
        }
        // The writing thread leaves a block alone from its write until it is handed over again.
        std::memcpy(blocks_[slot].data(), samples + 2 * done, sizeof(int16_t) * 2 * static_cast<size_t>(n));
        frames_[slot] = n;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Counted only after the copy, so the writing thread never sees a half-filled block.
            ++queued_;
        }
        changed_.notify_all();
        done += n;
    }
    return true;
}

void TBackgroundAudioWriter::WriteLoop() {
    for (;;) {
        int64_t slot;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return closing_ || written_ < queued_; });
            if (written_ == queued_) return;   // closing, and everything handed over is written
            slot = written_ % kBlocks;
        }
        // Encoded without the lock, so Write can fill other blocks meanwhile.
        const bool ok = writer_->Write(blocks_[slot].data(), frames_[slot]);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++written_;
            if (!ok) {
                failed_ = true;
                error_ = writer_->Error();
            }
        }
        changed_.notify_all();
        // Blocks still queued are dropped; failed_ keeps Write from waiting for room that would
        // never come.
        if (!ok) return;
    }
}

bool TBackgroundAudioWriter::Commit() {
    Stop();   // writes what was handed over first
    // Read without the lock, which is fine once the thread has been joined.
    if (failed_) return false;
    if (!writer_->Commit()) {
        error_ = writer_->Error();
        return false;
    }
    return true;
}
