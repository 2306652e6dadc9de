/*
 * Joins an output target, which receives the bytes, to the encoder that makes a format's bytes
 * from frames. Open gets the target first and then the encoder on top of it, and hands back a
 * writer only when both succeed. A failure or a Commit drops the encoder, and from then on Write
 * and Commit return false.
 */
#include "audio_file_writer.h"

#include "audio_format_table.h"
#include "frame_encoder.h"
#include "output_target.h"

std::unique_ptr<TAudioFileWriter> TAudioFileWriter::Open(const std::string& path, TAudioFormat format,
                                                         std::string& error) {
    return Open(path, format, TAudioFileOptions{}, error);
}

std::unique_ptr<TAudioFileWriter> TAudioFileWriter::Open(const std::string& path, TAudioFormat format,
                                                         const TAudioFileOptions& options, std::string& error) {
    const TAudioFormatInfo& info = AudioFormatInfo(format);
    std::unique_ptr<TOutputTarget> target = TOutputTarget::Open(path, info.NeedsSeek, error);
    if (!target) return nullptr;
    std::string why;
    std::unique_ptr<TFrameEncoder> encoder = info.OpenEncoder(*target, options, why);
    if (!encoder) {
        error = "cannot write '" + path + "': " + why;
        return nullptr;
    }
    return std::unique_ptr<TAudioFileWriter>(new TAudioFileWriter(std::move(target), std::move(encoder)));
}

TAudioFileWriter::TAudioFileWriter(std::unique_ptr<TOutputTarget> target, std::unique_ptr<TFrameEncoder> encoder)
    : target_(std::move(target)), encoder_(std::move(encoder)) {}

TAudioFileWriter::~TAudioFileWriter() { Abandon(); }

bool TAudioFileWriter::Fail(const std::string& why) {
    failed_ = true;
    error_ = "cannot write '" + target_->Path() + "': " + why;
    Abandon();
    return false;
}

bool TAudioFileWriter::Write(const int16_t* samples, int64_t frames) {
    if (failed_ || !encoder_) return false;
    std::string why;
    if (!encoder_->Write(samples, frames, why)) return Fail(why);
    frames_ += frames;
    return true;
}

bool TAudioFileWriter::Commit() {
    if (failed_ || !encoder_) return false;
    std::string why;
    if (!encoder_->Finish(why)) return Fail(why);
    // Dropped before the target commits, so no encoder is left to write to a completed file.
    encoder_.reset();
    if (!target_->Commit(why)) {
        // Not through Fail: the target's message is kept as it stands, without the prefix and path
        // that Fail adds.
        failed_ = true;
        error_ = why;
        target_->Abandon();
        return false;
    }
    return true;
}

void TAudioFileWriter::Abandon() {
    // Encoder first, as it was opened on the target and may still refer to it.
    encoder_.reset();
    target_->Abandon();
}
