// An encoder turns interleaved 16-bit stereo frames into a format's bytes on an output target.
// Each format has one; audio_format.cpp's table says which.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "output_target.h"

class TFrameEncoder {
public:
    virtual ~TFrameEncoder() = default;
    // Appends frames. False on failure, with `error` telling why.
    virtual bool Write(const int16_t* samples, int64_t frames, std::string& error) = 0;
    // Writes whatever the format keeps until the end (headers, sizes, last blocks). False when
    // any of it could not be written.
    virtual bool Finish(std::string& error) = 0;
};

// Raw: the frames as little-endian bytes, nothing else.
std::unique_ptr<TFrameEncoder> OpenRawEncoder(TOutputTarget& target, std::string& error);

// A format libsndfile writes: its SF_FORMAT_* major and sub type, the file's sample rate (the
// 44100 Hz frames are resampled with libsoxr when it differs), and for a lossy format its
// compression level (0 best .. 1 smallest; negative: the library's default). `name` names the
// format in the error when this libsndfile cannot write it. With FeedAsInt the frames reach
// libsndfile as 32-bit samples (each 16-bit sample times 65536, exact): the 16-bit MP3 path of
// Debian 12's libsndfile 1.2.0 copies only half of each call's samples and encodes whatever
// its buffer held for the rest, while its 32-bit path hands the samples to LAME as they are.
struct TSndfileSpec {
    const char* Name;
    int Format;
    int SampleRate;
    double CompressionLevel = -1;
    bool FeedAsInt = false;
};
std::unique_ptr<TFrameEncoder> OpenSndfileEncoder(TOutputTarget& target, const TSndfileSpec& spec, std::string& error);
