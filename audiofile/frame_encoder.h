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

// A format libsndfile writes, given as its SF_FORMAT_* major type (16-bit PCM, 44100 Hz).
std::unique_ptr<TFrameEncoder> OpenSndfileEncoder(TOutputTarget& target, int majorFormat, std::string& error);
