// The audio file formats the programs write, by name and by file name extension.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Adding a format: a value here, a row in the table in audio_format.cpp (its name, extension
// and encoder), and for a format libsndfile does not write, an encoder of its own.
enum class TAudioFormat { Wav, Flac, Raw, Ogg, Opus, Mp3 };

// For the lossy formats (Ogg Vorbis, Opus, MP3): 0 (smallest) to 10 (best); ignored by the others.
constexpr int kDefaultAudioQuality = 5;
struct TAudioFileOptions {
    int Quality = kDefaultAudioQuality;
};

// The format called `name` (any case): "wav", "flac", "raw", "ogg", "opus", "mp3".
std::optional<TAudioFormat> AudioFormatFromName(std::string_view name);

// The format that the extension of `path`'s last component names ("x.FLAC" -> Flac).
std::optional<TAudioFormat> AudioFormatFromPath(std::string_view path);

// Lower-case name of a format.
const char* AudioFormatName(TAudioFormat format);

// Every format's name in table order, as "wav, flac, raw, ogg, opus or mp3".
std::string AudioFormatNameList();
