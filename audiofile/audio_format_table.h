// Inside the library: what each format's row of the table holds.
#pragma once

#include <memory>
#include <string>

#include "audio_format.h"
#include "frame_encoder.h"

struct TAudioFormatInfo {
    TAudioFormat Format;
    const char* Name;   // lower case; also the file name extension that picks the format
    bool NeedsSeek;     // goes back to complete its header when finished
    std::unique_ptr<TFrameEncoder> (*OpenEncoder)(TOutputTarget& target, const TAudioFileOptions& options,
                                                  std::string& error);
};

const TAudioFormatInfo& AudioFormatInfo(TAudioFormat format);
